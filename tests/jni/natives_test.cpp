// The natives over a complete, well-formed class set.
#include <algorithm>
#include <atomic>
#include <climits>
#include <fstream>
#include <sstream>
#include <thread>

#include "jnisupport.h"
#include "jvmtest.h"

namespace {

// A jint is signed, so the code appears as its value minus 2^32: 2147811330 - 4294967296 =
// -2147155966.
constexpr jint kInvalidParameters = -2147155966;  // 0x80050002
constexpr const char* kBoundsFailed = "Bounds checks failed on the specified buffer";
constexpr const char* kTrackSig = "Lcom/vexo/mediaformats/mp4/Track;";
constexpr const char* kFramesSig = "[Lcom/vexo/mediaformats/mp4/InternalFrame;";
constexpr const char* kBoundsSig = "Lcom/vexo/mediaformats/mp4/info/Bounds;";

// Uses the JNI types of the Java fields, so rows compare with them without a conversion.
struct FrameRow {
    jint trackId;
    jlong offset;
    jint size;
    jlong dts;
    jlong cts;
    jlong duration;
};

// One track's frames from the fixture's reference table, in file order.
std::vector<FrameRow> ReferenceFrames(const std::string& name, jint trackId) {
    std::ifstream file(std::string(VEXO_TEST_DATA_DIR) + "/" + name + ".frames.tsv");
    std::string line;
    std::getline(file, line);  // header
    std::vector<FrameRow> rows;
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        int stream = 0;
        FrameRow row{};
        // The stream number is read only to get past its column; rows are chosen by track ID.
        fields >> stream >> row.trackId >> row.offset >> row.size >> row.dts >> row.cts >> row.duration;
        if (row.trackId == trackId) rows.push_back(row);
    }
    return rows;
}

class NativesTest : public JniTest {
  protected:
    jint FeedChunk(jlong handle, jbyteArray data, jint offset, jint length) {
        return Native([&] {
            return Java_com_vexo_mediaformats_mp4_Parser_FeedDataChunk(env, nullptr, handle, data, offset,
                                                                       length);
        });
    }

    // Copies the bytes out of the direct buffer, so the result stays valid when the parser is fed
    // again. A null buffer gives an empty vector, so callers cannot tell the two apart.
    std::vector<uint8_t> BufferBytes(jlong handle) {
        jobject buffer =
            Native([&] { return Java_com_vexo_mediaformats_mp4_Parser_GetJNIBuffer(env, nullptr, handle); });
        if (buffer == nullptr) return {};
        const uint8_t* bytes = static_cast<const uint8_t*>(env->GetDirectBufferAddress(buffer));
        return std::vector<uint8_t>(bytes, bytes + env->GetDirectBufferCapacity(buffer));
    }

    // Presets `_id` to a value the caller picks, so a test can tell whether the native wrote to
    // the object.
    jobject TrackObject(jint sentinelId) {
        jobject track = NewObject("com/vexo/mediaformats/mp4/Track");
        env->SetIntField(track, Field(track, "_id", "I"), sentinelId);
        return track;
    }

    bool GetTrack(jlong handle, jint trackId, bool withFrames, jobject track) {
        return Native([&] {
            return Java_com_vexo_mediaformats_mp4_Parser_GetTrack(env, nullptr, handle, trackId,
                                                                  withFrames ? JNI_TRUE : JNI_FALSE, track);
        });
    }

    // Compares the five fields that the reference table has; flags, clock rate and the owning
    // track are left to the tests.
    void ExpectFrame(jobject frame, const FrameRow& row, const std::string& where) {
        EXPECT_EQ(LongField(frame, "_dataOffset"), row.offset) << where;
        EXPECT_EQ(IntField(frame, "_dataLength"), row.size) << where;
        EXPECT_EQ(LongField(frame, "_dts"), row.dts) << where;
        EXPECT_EQ(LongField(frame, "_cts"), row.cts) << where;
        EXPECT_EQ(LongField(frame, "_logicalDuration"), row.duration) << where;
    }
};

TEST_F(NativesTest, ChunkRangesAreCheckedBeforeTheArrayIsTouched) {
    struct Case {
        const char* name;
        jint arrayLength;  // -1 for a null array
        jint offset;
        jint length;
        jint expected;
    };
    // A null array or a length of 0 is accepted as nothing to feed, even with offset -7. The
    // INT_MAX rows guard the sum: 2147483647 + 1 does not fit a jint, and a check on a wrapped,
    // negative sum would let the range through.
    const Case cases[] = {
        {"null array", -1, 0, 5, 0},
        {"length 0 with a negative offset", 10, -7, 0, 0},
        {"tail of the array", 10, 4, 6, 0},
        {"whole array", 10, 0, 10, 0},
        {"one byte past the end", 10, 5, 6, kInvalidParameters},
        {"offset that would wrap", 10, INT_MAX, 1, kInvalidParameters},
        {"length that would wrap", 10, 1, INT_MAX, kInvalidParameters},
        {"empty array", 0, 0, 1, kInvalidParameters},
        {"negative offset", 10, -1, 2, kInvalidParameters},
        {"negative length", 10, 2, -1, kInvalidParameters},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes(c.arrayLength < 0 ? 0 : c.arrayLength);
        // Values start at 1 and rise by one, so a shifted copy shows: the tail case, offset 4 and
        // length 6, must deliver 5 to 10.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i + 1);
        jbyteArray array = c.arrayLength < 0 ? nullptr : JavaBytes(bytes);
        // Each case gets a new parser, so bytes kept from one case cannot pass for those of the
        // next.
        jlong handle = NewParser();
        Java_com_vexo_mediaformats_mp4_Parser_FeedDataBegin(env, nullptr, handle);
        EXPECT_EQ(FeedChunk(handle, array, c.offset, c.length), c.expected) << c.name;
        // A refused range logs exactly one line, an accepted one logs none.
        const std::vector<LogLine> expectedLog =
            c.expected == 0 ? std::vector<LogLine>{} : std::vector<LogLine>{{0, kBoundsFailed}};
        EXPECT_EQ(Logged(), expectedLog) << c.name;
        // Stays empty for a refused range too: the buffer must then hold nothing, not the part of
        // the range that would have fitted.
        std::vector<uint8_t> fed;
        if (array != nullptr && c.expected == 0 && c.length > 0)
            fed.assign(bytes.begin() + c.offset, bytes.begin() + c.offset + c.length);
        EXPECT_EQ(BufferBytes(handle), fed) << c.name;
        // The accepted ranges stop here, because a complete feed would go on to parse these bytes,
        // which are no movie.
        if (c.expected == 0) continue;
        EXPECT_EQ(Native([&] {
                      return Java_com_vexo_mediaformats_mp4_Parser_FeedCompleteData(
                          env, nullptr, handle, array, c.offset, c.length);
                  }),
                  c.expected)
            << c.name << " (complete data)";
        EXPECT_EQ(Logged(), expectedLog) << c.name << " (complete data)";
    }
}

TEST_F(NativesTest, BufferCoversEveryChunkInOrder) {
    jlong handle = NewParser();
    Java_com_vexo_mediaformats_mp4_Parser_FeedDataBegin(env, nullptr, handle);
    EXPECT_TRUE(BufferBytes(handle).empty()) << "nothing fed yet";
    std::vector<uint8_t> all;
    for (int chunk = 0; chunk < 3; ++chunk) {
        std::vector<uint8_t> bytes(100, static_cast<uint8_t>(chunk + 1));
        // Marks where each chunk starts: the buffer has to read A0 01 01..., then A1 02 02...,
        // then A2 03 03..., so a lost, repeated or swapped chunk is seen.
        bytes[0] = static_cast<uint8_t>(0xA0 + chunk);
        all.insert(all.end(), bytes.begin(), bytes.end());
        EXPECT_EQ(FeedChunk(handle, JavaBytes(bytes), 0, 100), 0);
    }
    EXPECT_EQ(BufferBytes(handle), all);
}

// The array is copied in a part at a time: an odd length over several parts, from an offset, must
// arrive whole and in order, through a chunk and through a complete feed.
TEST_F(NativesTest, ArraysLargerThanOneCopyPartArriveWhole) {
    const jint offset = 9;
    // With the 9 bytes before the range this makes 3145860 bytes, of which 3145728 + 123 = 3145851
    // are fed, so the last part copied is an odd remainder.
    std::vector<uint8_t> array((3u << 20) + 123 + offset);
    // The product alone repeats every 256 bytes. The added i >> 12 makes neighbouring blocks of
    // 4096 bytes differ: byte 0 is 0, byte 4096 is 1.
    for (size_t i = 0; i < array.size(); ++i) array[i] = static_cast<uint8_t>(i * 31 + (i >> 12));
    const std::vector<uint8_t> expected(array.begin() + offset, array.end());
    const jint length = static_cast<jint>(expected.size());
    jlong handle = NewParser();
    jbyteArray data = JavaBytes(array);
    Java_com_vexo_mediaformats_mp4_Parser_FeedDataBegin(env, nullptr, handle);
    EXPECT_EQ(FeedChunk(handle, data, offset, length), 0);
    EXPECT_TRUE(BufferBytes(handle) == expected) << "chunk";
    // Not an MP4 file: the parse fails, but the copy it read stays as the parser's input.
    Native([&] {
        return Java_com_vexo_mediaformats_mp4_Parser_FeedCompleteData(env, nullptr, handle, data, offset,
                                                                      length);
    });
    EXPECT_TRUE(BufferBytes(handle) == expected) << "complete data";
}

TEST_F(NativesTest, FileInputHasNoBuffer) {
    jlong handle = NewParser();
    jstring path = env->NewStringUTF((std::string(VEXO_TEST_DATA_DIR) + "/audio_only.mp4").c_str());
    // The feed has to succeed first; otherwise an absent buffer would say nothing about file
    // input.
    EXPECT_EQ(
        Native([&] { return Java_com_vexo_mediaformats_mp4_Parser_FeedFile(env, nullptr, handle, path); }),
        0);
    EXPECT_TRUE(BufferBytes(handle).empty());
}

TEST_F(NativesTest, CompleteDataOutlivesTheJavaArray) {
    const std::vector<uint8_t> bytes = ReadFixture("av_90000_48000.mp4");
    const std::vector<uint8_t> zeros(bytes.size());
    jlong handle = NewParser();
    jbyteArray array = JavaBytes(bytes);
    EXPECT_EQ(Native([&] {
                  return Java_com_vexo_mediaformats_mp4_Parser_FeedCompleteData(
                      env, nullptr, handle, array, 0, static_cast<jint>(bytes.size()));
              }),
              0);
    // Overwrites the Java array after the feed. If the parser still read from it, the buffer would
    // now be zeros instead of the file's bytes.
    env->SetByteArrayRegion(array, 0, static_cast<jsize>(zeros.size()),
                            reinterpret_cast<const jbyte*>(zeros.data()));
    EXPECT_EQ(BufferBytes(handle), bytes);
}

// The raw natives start strict; SetInputRules picks iso for the next feeds, and a value that names
// no rule set is refused and changes nothing.
TEST_F(NativesTest, InputRulesAreChosenPerParser) {
    const std::vector<uint8_t> bytes = ReadFixture("iso/empty_moov.mp4");
    const jint incorrectStructure = -2147352569;  // 0x80020007
    const jint invalidParameters = -2147352558;   // 0x80020012
    jlong handle = NewParser();
    jbyteArray array = JavaBytes(bytes);
    // Feeds the same handle over and over, so each result shows the rules in force at that moment
    // and also that a failed feed does not block the next.
    auto feed = [&](jint length) {
        return Native([&] {
            return Java_com_vexo_mediaformats_mp4_Parser_FeedCompleteData(env, nullptr, handle, array, 0,
                                                                          length);
        });
    };
    auto setRules = [&](jint rules) {
        return Native(
            [&] { return Java_com_vexo_mediaformats_mp4_Parser_SetInputRules(env, nullptr, handle, rules); });
    };
    // Asks about the latest feed, so it has to be called before the handle is fed again.
    auto tail = [&] {
        return Native([&] {
            return Java_com_vexo_mediaformats_mp4_Parser_GetIncompleteTailSize(env, nullptr, handle);
        });
    };
    const jint whole = static_cast<jint>(bytes.size());
    // Under the rules a new parser starts with, this file is refused; the same bytes pass once
    // rule set 1 is chosen.
    EXPECT_EQ(feed(whole), incorrectStructure);
    EXPECT_EQ(setRules(1), 0);
    EXPECT_EQ(feed(whole), 0);
    EXPECT_EQ(tail(), 0);
    // Cut inside the closing mfra, whose size its mfro ends the file with: the rest of it is reported.
    const jint mfra = (bytes[bytes.size() - 2] << 8) | bytes[bytes.size() - 1];
    // The cut does not fail the feed. For an mfra of 300 bytes, 200 remain in the file and 200 is
    // the tail reported, which is why the mfra must be longer than 100 bytes.
    EXPECT_EQ(feed(whole - 100), 0);
    EXPECT_EQ(tail(), mfra - 100);
    // These are the value just above the two rule sets, the one just below them and the largest
    // jint. The next feed proves that the earlier choice survived all three.
    for (jint refused : {2, -1, INT_MAX}) EXPECT_EQ(setRules(refused), invalidParameters) << refused;
    EXPECT_EQ(feed(whole), 0) << "still iso";
    EXPECT_EQ(setRules(0), 0);
    EXPECT_EQ(feed(whole), incorrectStructure);
    // 12345 was not handed out by NewParser. The JNI layer answers with its own code, 0x80050002,
    // which differs from the 0x80020012 given for a bad rule set.
    EXPECT_EQ(
        Native([&] { return Java_com_vexo_mediaformats_mp4_Parser_SetInputRules(env, nullptr, 12345, 1); }),
        kInvalidParameters);
    // An unknown handle gives -1, since 0 already means that nothing was cut off.
    EXPECT_EQ(Native([&] {
                  return Java_com_vexo_mediaformats_mp4_Parser_GetIncompleteTailSize(env, nullptr, 12345);
              }),
              -1);
}

TEST_F(NativesTest, EndAfterAFailedCompleteFeedParsesTheKeptCopy) {
    const std::vector<uint8_t> bytes = ReadFixture("av_90000_48000.mp4");
    const std::vector<uint8_t> zeros(bytes.size());
    const jint cut = 700;                   // inside the movie header: the tree read fails
    const jint needMoreData = -2147352571;  // 0x80020005
    jlong handle = NewParser();
    jbyteArray array = JavaBytes(bytes);
    // Only the first 700 bytes of the array are passed, so this feed has to end in an error while
    // the parser keeps what it got.
    EXPECT_EQ(Native([&] {
                  return Java_com_vexo_mediaformats_mp4_Parser_FeedCompleteData(env, nullptr, handle, array,
                                                                                0, cut);
              }),
              needMoreData);
    // Reading the released Java array again would now see zeros and fail differently.
    env->SetByteArrayRegion(array, 0, static_cast<jsize>(zeros.size()),
                            reinterpret_cast<const jbyte*>(zeros.data()));
    EXPECT_EQ(Native([&] { return Java_com_vexo_mediaformats_mp4_Parser_FeedDataEnd(env, nullptr, handle); }),
              needMoreData);
    // The buffer must hold exactly the 700 bytes that were fed: not the whole array, and nothing
    // dropped because of the failure.
    EXPECT_EQ(BufferBytes(handle), std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut));
}

TEST_F(NativesTest, InfoListsTracksAndFragmentsInOrder) {
    jlong handle = ParsedFixture("av_many_fragments.mp4");
    jobject info =
        Native([&] { return Java_com_vexo_mediaformats_mp4_Parser_GetInfo(env, nullptr, handle); });
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(Logged(), std::vector<LogLine>{}) << Output();
    jobject moov = ObjectField(info, "_moov", "Lcom/vexo/mediaformats/mp4/info/MOOV;");
    jobject tracks = ObjectField(moov, "_tracks", "Ljava/util/TreeMap;");
    // A TreeMap iterates in key order, so the IDs come out ascending whatever order they were put
    // in.
    EXPECT_EQ(MapKeys(tracks), (std::vector<jlong>{1, 2}));
    for (jlong id : {1, 2}) {
        jobject trak = MapGet(tracks, id);
        EXPECT_EQ(LongField(trak, "_trackID"), id);
        jobject mdhd = ObjectField(trak, "_mdhd", "Lcom/vexo/mediaformats/mp4/info/CMTD;");
        // A Bounds tells where a value lies in the file, not what it is. The timescale in mdhd is
        // a 32-bit field, hence size 4.
        EXPECT_EQ(LongField(ObjectField(mdhd, "_timescale", kBoundsSig), "_size"), 4) << "track " << id;
    }
    jobject moofs = ObjectField(info, "_moofs", "Ljava/util/ArrayList;");
    // Asserted, because the loop below reads 20 entries and would go past the end of a shorter
    // list.
    ASSERT_EQ(Size(moofs), 20);
    jlong previousOffset = 0;
    for (jint i = 0; i < 20; ++i) {
        jobject moof = ListGet(moofs, i);
        jobject sequence = ObjectField(moof, "_mfhd_sequence_number", kBoundsSig);
        // Offsets must rise strictly. Starting from 0 also rejects a first fragment whose bounds
        // were never filled in.
        EXPECT_GT(LongField(sequence, "_offset"), previousOffset) << "fragment " << i << " in file order";
        EXPECT_EQ(LongField(sequence, "_size"), 4) << "fragment " << i;
        previousOffset = LongField(sequence, "_offset");
        jobject trafs = ObjectField(moof, "_trafs", "Ljava/util/TreeMap;");
        EXPECT_EQ(MapKeys(trafs), (std::vector<jlong>{1, 2})) << "fragment " << i;
        // The map key and the ID inside the entry are set separately, so both are compared.
        EXPECT_EQ(LongField(MapGet(trafs, 2), "_trackID"), 2) << "fragment " << i;
        EXPECT_GT(LongField(MapGet(trafs, 1), "_duration"), 0) << "fragment " << i;
        // Local references otherwise live until the native frame ends; dropping the fragment each
        // round keeps their number down.
        env->DeleteLocalRef(moof);
    }
    jobject header = ObjectField(info, "_header", kBoundsSig);
    jobject payload = ObjectField(info, "_payload", kBoundsSig);
    EXPECT_EQ(LongField(header, "_offset"), 0);
    // The payload starts where the header stops: a header of 1000 bytes at offset 0 puts the
    // payload at offset 1000.
    EXPECT_EQ(LongField(payload, "_offset"), LongField(header, "_size"));
}

TEST_F(NativesTest, InfoOfAnIdleParserIsEmpty) {
    jlong handle = NewParser();
    jobject info =
        Native([&] { return Java_com_vexo_mediaformats_mp4_Parser_GetInfo(env, nullptr, handle); });
    // A parser that was fed nothing still gives a whole object tree with empty containers, so Java
    // code can walk it without null checks.
    ASSERT_NE(info, nullptr);
    jobject moov = ObjectField(info, "_moov", "Lcom/vexo/mediaformats/mp4/info/MOOV;");
    EXPECT_EQ(Size(ObjectField(moov, "_tracks", "Ljava/util/TreeMap;")), 0);
    EXPECT_EQ(Size(ObjectField(info, "_moofs", "Ljava/util/ArrayList;")), 0);
}

TEST_F(NativesTest, TrackIdsComeInAscendingOrderOrNotAtAll) {
    jlong idle = NewParser();
    // Unlike GetInfo, this native answers null and not an empty array when there are no tracks, so
    // its callers have to check.
    EXPECT_EQ(Native([&] { return Java_com_vexo_mediaformats_mp4_Parser_GetTrackIds(env, nullptr, idle); }),
              nullptr);
    jlong handle = ParsedFixture("av_90000_48000.mp4");
    jintArray ids =
        Native([&] { return Java_com_vexo_mediaformats_mp4_Parser_GetTrackIds(env, nullptr, handle); });
    ASSERT_NE(ids, nullptr);
    // The vector is sized from the Java array, so an extra or missing ID shows in the comparison
    // below.
    std::vector<jint> values(env->GetArrayLength(ids));
    env->GetIntArrayRegion(ids, 0, static_cast<jsize>(values.size()), values.data());
    EXPECT_EQ(values, (std::vector<jint>{1, 2}));
}

TEST_F(NativesTest, TrackCarriesItsFrameTableInDecodeOrder) {
    jlong handle = ParsedFixture("av_90000_48000.mp4");
    struct Case {
        jint id;
        jint type;
        jlong clockRate;
    };
    // One parser serves both tracks, so values carried over from the first would show up in the
    // second.
    for (const Case& c : {Case{1, 1, 90000}, Case{2, 0, 48000}}) {
        const std::vector<FrameRow> rows = ReferenceFrames("av_90000_48000", c.id);
        // Starts with ID -1, which is neither track, so a correct `_id` below can only have been
        // written by the native.
        jobject track = TrackObject(-1);
        ASSERT_TRUE(GetTrack(handle, c.id, true, track)) << "track " << c.id;
        EXPECT_EQ(Logged(), std::vector<LogLine>{}) << Output();
        EXPECT_EQ(IntField(track, "_id"), c.id);
        EXPECT_EQ(IntField(track, "_type"), c.type) << "track " << c.id;
        EXPECT_NE(ObjectField(track, "_codecData", "[B"), nullptr) << "track " << c.id;
        EXPECT_EQ(LongField(track, "_framesCount"), static_cast<jlong>(rows.size())) << "track " << c.id;
        // The expected maximum comes from the reference rows: sizes 900, 1200 and 300 would give
        // 1200.
        jint largest = 0;
        for (const FrameRow& row : rows) largest = std::max(largest, row.size);
        EXPECT_EQ(LongField(track, "_maxFrameSize"), largest) << "track " << c.id;
        jobjectArray frames = static_cast<jobjectArray>(ObjectField(track, "_frames", kFramesSig));
        ASSERT_NE(frames, nullptr);
        // The lengths must agree before the loop, as reading an element past the end of a Java
        // array raises an exception.
        ASSERT_EQ(env->GetArrayLength(frames), static_cast<jsize>(rows.size())) << "track " << c.id;
        for (size_t i = 0; i < rows.size(); ++i) {
            jobject frame = env->GetObjectArrayElement(frames, static_cast<jsize>(i));
            const std::string where = "track " + std::to_string(c.id) + " frame " + std::to_string(i);
            ExpectFrame(frame, rows[i], where);
            EXPECT_EQ(LongField(frame, "_clockRate"), c.clockRate) << where;
            // Two JNI references can name one object and still differ as pointers, so identity is
            // asked of the virtual machine. Each frame has to point back to the very Track passed
            // in, not to a copy.
            EXPECT_TRUE(env->IsSameObject(ObjectField(frame, "_track", kTrackSig), track)) << where;
            // One reference per frame would pile up over a long table, so each is released once it
            // has been checked.
            env->DeleteLocalRef(frame);
        }
    }
}

TEST_F(NativesTest, TrackWithoutFramesClearsTheTable) {
    jlong handle = ParsedFixture("audio_only.mp4");
    jobject track = TrackObject(-1);
    ASSERT_TRUE(GetTrack(handle, 1, true, track));
    ASSERT_NE(ObjectField(track, "_frames", kFramesSig), nullptr);
    // The same object is filled a second time. The call without frames has to set `_frames` to
    // null, or the table from the first call would stay behind; the frame count is still filled
    // in.
    ASSERT_TRUE(GetTrack(handle, 1, false, track));
    EXPECT_EQ(ObjectField(track, "_frames", kFramesSig), nullptr);
    EXPECT_GT(LongField(track, "_framesCount"), 0);
}

TEST_F(NativesTest, UnknownTrackLeavesTheObjectAlone) {
    jlong handle = ParsedFixture("audio_only.mp4");
    jobject track = TrackObject(77);
    // The fixture has no track 9. GetTrack reports this through its result alone, with no log
    // line, and the preset 77 shows that no ID was written.
    EXPECT_FALSE(GetTrack(handle, 9, true, track));
    EXPECT_EQ(Logged(), std::vector<LogLine>{});
    EXPECT_EQ(IntField(track, "_id"), 77);
    // GetFrames treats an unknown ID differently: it succeeds and leaves `_frames` null. A caller
    // therefore cannot use its result to learn whether a track exists.
    EXPECT_TRUE(Native(
        [&] { return Java_com_vexo_mediaformats_mp4_Parser_GetFrames(env, nullptr, handle, 9, track); }));
    EXPECT_EQ(ObjectField(track, "_frames", kFramesSig), nullptr);
}

TEST_F(NativesTest, SingleFrameKeepsItsFlags) {
    jlong handle = ParsedFixture("av_90000_48000.mp4");
    const std::vector<FrameRow> rows = ReferenceFrames("av_90000_48000", 2);
    jobject track = TrackObject(2);
    jobject frame = NewObject("com/vexo/mediaformats/mp4/InternalFrame");
    // GetFrame does not write the flags, so a value put there beforehand must still be there
    // afterwards.
    env->SetLongField(frame, Field(frame, "_flags", "J"), 0x1234);
    auto getFrame = [&](jint index) {
        return Native([&] {
            return Java_com_vexo_mediaformats_mp4_Parser_GetFrame(env, nullptr, handle, 2, index, track,
                                                                  frame);
        });
    };
    // Asserted, because the checks after the loop compare against the values that this call
    // stores.
    ASSERT_TRUE(getFrame(3));
    // Indices count from 0 within one track, in the same order as the reference rows, so index 3
    // is the fourth row of track 2.
    ExpectFrame(frame, rows[3], "frame 3");
    EXPECT_TRUE(env->IsSameObject(ObjectField(frame, "_track", kTrackSig), track));
    EXPECT_EQ(LongField(frame, "_flags"), 0x1234);
    // The two nearest indices outside the range: with 50 rows, 0 to 49 are valid and -1 and 50 are
    // refused.
    for (jint index : {-1, static_cast<jint>(rows.size())}) {
        EXPECT_FALSE(getFrame(index)) << "index " << index;
        EXPECT_EQ(Logged(), (std::vector<LogLine>{{0, "Frame index out of bounds"}})) << "index " << index;
    }
    EXPECT_EQ(LongField(frame, "_dataOffset"), rows[3].offset) << "a refused index leaves the frame alone";
}

TEST_F(NativesTest, NullPathIsRefused) {
    jlong handle = NewParser();
    // A null path is stopped in the JNI layer, which shows in its own error code and log line.
    EXPECT_EQ(
        Native([&] { return Java_com_vexo_mediaformats_mp4_Parser_FeedFile(env, nullptr, handle, nullptr); }),
        kInvalidParameters);
    EXPECT_EQ(Logged(), (std::vector<LogLine>{{0, "A null path was passed"}}));
}

// Objects the caller passes in are checked before any field is set: under -Xcheck:jni a wrong
// one would abort the virtual machine, without it the object would be corrupted.
TEST_F(NativesTest, CallerObjectsOfAnotherKindAreRefused) {
    jlong handle = ParsedFixture("audio_only.mp4");
    jobject bounds = NewObject("com/vexo/mediaformats/mp4/info/Bounds");
    // The preset ID 5 is compared at the end, after every refused call, to show that none of them
    // wrote to this object.
    jobject track = TrackObject(5);
    struct Case {
        const char* name;
        jobject argument;
        const char* expected;
    };
    const Case trackCases[] = {{"null Track", nullptr, "A null Track object was passed"},
                               {"Bounds as Track", bounds, "The Track object passed is of another class"}};
    for (const Case& c : trackCases) {
        EXPECT_FALSE(GetTrack(handle, 1, true, c.argument)) << c.name;
        EXPECT_EQ(Logged(), (std::vector<LogLine>{{0, c.expected}})) << c.name;
        // GetFrames takes the same argument and must refuse it with the same message. Each
        // comparison expects a single line, so Logged has to return only what came since the
        // previous call.
        EXPECT_FALSE(Native([&] {
            return Java_com_vexo_mediaformats_mp4_Parser_GetFrames(env, nullptr, handle, 1, c.argument);
        })) << c.name;
        EXPECT_EQ(Logged(), (std::vector<LogLine>{{0, c.expected}})) << c.name;
    }
    const Case frameCases[] = {
        {"null InternalFrame", nullptr, "A null InternalFrame object was passed"},
        {"Track as InternalFrame", track, "The InternalFrame object passed is of another class"}};
    for (const Case& c : frameCases) {
        EXPECT_FALSE(Native([&] {
            // Handle, track ID, index and Track are all valid here, so only the frame argument can
            // cause the refusal.
            return Java_com_vexo_mediaformats_mp4_Parser_GetFrame(env, nullptr, handle, 1, 0, track,
                                                                  c.argument);
        })) << c.name;
        EXPECT_EQ(Logged(), (std::vector<LogLine>{{0, c.expected}})) << c.name;
    }
    EXPECT_EQ(IntField(track, "_id"), 5);
}

// File names are held as UTF-8 bytes; the virtual machine's modified UTF-8 differs for U+0000 and for
// every character outside the Basic Multilingual Plane.
TEST_F(NativesTest, StringsConvertToTheirStandardUtf8Bytes) {
    struct Case {
        std::u16string text;
        std::string bytes;
    };
    // U+1F3AC is the pair D83C DFAC in UTF-16 and must become the four bytes F0 9F 8E AC; modified
    // UTF-8 would write each half as three bytes. A surrogate without its partner becomes one
    // question mark, and the character beside it is kept. The U+0000 row gives its length, since a
    // plain literal would end at the zero.
    const Case cases[] = {
        {u"", ""},
        {u"movie.mp4", "movie.mp4"},
        {u"caf\u00e9 \u20ac", "caf\xc3\xa9 \xe2\x82\xac"},
        {u"\U0001F3AC clip.mp4", "\xf0\x9f\x8e\xac clip.mp4"},  // an emoji: one surrogate pair
        {u"\U0010FFFF", "\xf4\x8f\xbf\xbf"},
        {std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
        {u"\xd800x", "?x"},       // lone high surrogate
        {u"x\xdc00", "x?"},       // lone low surrogate
        {u"\xdbff\xdbff", "??"},  // two high surrogates do not pair
    };
    for (const Case& c : cases) {
        // Built from UTF-16 units and a length, so lone surrogates and U+0000 reach the string
        // unchanged, which NewStringUTF could not do.
        jstring text =
            env->NewString(reinterpret_cast<const jchar*>(c.text.data()), static_cast<jsize>(c.text.size()));
        // The function appends to the caller's string and returns a reference to that same string;
        // the prefix and the compared addresses check both.
        std::string out = "prefix/";
        EXPECT_EQ(&jstringToString(env, text, out), &out);
        EXPECT_EQ(out, "prefix/" + c.bytes) << c.bytes;
        EXPECT_FALSE(env->ExceptionCheck());
        env->DeleteLocalRef(text);
    }
}

// Log lines reach the Java sink through this decoder; a line may hold any bytes a file name had.
TEST_F(NativesTest, Utf8BytesDecodeWithEveryInvalidSequenceReplaced) {
    struct Case {
        std::string bytes;
        std::u16string text;
    };
    // A sequence that starts well but breaks off costs one U+FFFD: E2 82 at the end gives one.
    // Bytes that cannot belong together are replaced one by one: 80 may not follow E0, so E0 80 AF
    // gives three. In E2 x 82 the x survives, and the stray 82 after it gets a replacement of its
    // own.
    const Case cases[] = {
        {"", u""},
        {"plain", u"plain"},
        {"caf\xc3\xa9 \xe2\x82\xac", u"caf\u00e9 \u20ac"},
        {"\xf0\x9f\x8e\xac", u"\U0001F3AC"},
        {"\xf4\x8f\xbf\xbf", u"\U0010FFFF"},
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
        {"\xff-", u"\ufffd-"},                              // never a lead byte
        {"\xc0\x80", u"\ufffd\ufffd"},                      // overlong U+0000
        {"\xe0\x80\xaf", u"\ufffd\ufffd\ufffd"},            // overlong '/'
        {"\xed\xa0\x80", u"\ufffd\ufffd\ufffd"},            // a surrogate, as modified UTF-8 writes it
        {"\xf4\x90\x80\x80", u"\ufffd\ufffd\ufffd\ufffd"},  // past U+10FFFF
        {"\xe2\x82", u"\ufffd"},                            // cut short at the end
        {"\xe2\x82x", u"\ufffdx"},                          // cut short before another character
        {"\xe2x\x82", u"\ufffdx\ufffd"},
    };
    for (const Case& c : cases) {
        jstring text = NewJavaStringFromUtf8(env, c.bytes);
        // Asserted, as the length of a null string cannot be asked for.
        ASSERT_NE(text, nullptr);
        const jsize length = env->GetStringLength(text);
        std::u16string units(static_cast<size_t>(length), u'\0');
        // Reads UTF-16 units, not modified UTF-8, so the comparison sees what Java sees: U+1F3AC
        // has length 2, a surrogate pair.
        env->GetStringRegion(text, 0, length, reinterpret_cast<jchar*>(&units[0]));
        EXPECT_EQ(units, c.text) << c.bytes;
        env->DeleteLocalRef(text);
    }
}

TEST_F(NativesTest, EmptyPathReachesTheParser) {
    jlong handle = NewParser();
    jstring path = env->NewStringUTF("");
    // A path that is not null passes the JNI check, so the error is the parser's, 0x80020002, and
    // not the JNI layer's 0x80050002.
    EXPECT_EQ(
        Native([&] { return Java_com_vexo_mediaformats_mp4_Parser_FeedFile(env, nullptr, handle, path); }),
        -2147352574);  // 0x80020002
}

TEST_F(NativesTest, ErrorDescriptionsCoverEveryModule) {
    // The upper half of a code selects the module, the lower half the message. -2147155968 to
    // -2147155966 are 0x80050000 to 0x80050002, the JNI codes with a text; 0x80050003 is the first
    // past them and 0x8005FFFF the last possible. -2147352571 is 0x80020005 and -2147418110 is
    // 0x80010002, from two other modules. Code 0 belongs to none and gets a text of its own.
    const std::pair<jint, const char*> cases[] = {
        {0, "### UNKNOWN ERROR CODE ###"},
        {-2147155968, "OK"},
        {-2147155967, "JNI error encountered on java side"},
        {kInvalidParameters, "JNI invalid function parameters"},
        {-2147155965, "unknown"},
        {-2147090433, "unknown"},  // 0x8005FFFF
        {-2147352571, "Need more data"},
        {-2147418110, "Opening file failed"},
    };
    for (const auto& c : cases) {
        jstring text = Native(
            [&] { return Java_com_vexo_mediaformats_mp4_Utils_getErrorDescription(env, nullptr, c.first); });
        EXPECT_EQ(JavaText(text), c.second) << "code " << c.first;
    }
    // Asked twice, since the answer must not depend on an earlier call. It is a 64-bit value here,
    // so the code has to keep its sign: -2147155967, not 2147811329.
    for (int call = 0; call < 2; ++call) {
        EXPECT_EQ(Java_com_vexo_mediaformats_mp4_Utils_getGenericJavaErrorCode(env, nullptr), -2147155967LL);
    }
}

TEST_F(NativesTest, VersionTextsAreTheBannerAndTheRecord) {
    const std::string shortText =
        JavaText(Java_com_vexo_mediaformats_mp4_Parser_version(env, nullptr, JNI_FALSE));
    const std::string fullText =
        JavaText(Java_com_vexo_mediaformats_mp4_Parser_version(env, nullptr, JNI_TRUE));
    // Only this part of the banner is fixed by the test; what stands before and after it may
    // differ.
    EXPECT_NE(shortText.find(" build v1.0.14 - Vardolin - "), std::string::npos) << shortText;
    // Searching backwards from position 0 can match only there, so this checks that the text
    // starts with a brace.
    EXPECT_EQ(fullText.rfind("{", 0), 0u) << fullText;
    EXPECT_NE(fullText.find("\"buildDate\":1493930359"), std::string::npos) << fullText;
}

// First use of the caches from several threads at once: every thread sees a complete cache.
TEST_F(NativesTest, CachesFillOnceUnderConcurrentFirstUse) {
    jlong handle = ParsedFixture("av_90000_48000.mp4");
    std::atomic<int> succeeded{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            JNIEnv* threadEnv = nullptr;
            // A JNIEnv is valid only on its own thread, so each thread attaches to get one. A
            // thread that cannot attach returns early and leaves the count below 8.
            if (TestVm()->AttachCurrentThread(reinterpret_cast<void**>(&threadEnv), nullptr) != JNI_OK)
                return;
            jclass trackClass = threadEnv->FindClass("com/vexo/mediaformats/mp4/Track");
            // AllocObject creates the object without running a constructor. Each thread fills its
            // own Track, so only the parser and the class caches are shared.
            jobject track = threadEnv->AllocObject(trackClass);
            // Read-only parser queries from many threads at once are safe.
            if (Java_com_vexo_mediaformats_mp4_Parser_GetFrames(threadEnv, nullptr, handle, 1, track) &&
                Java_com_vexo_mediaformats_mp4_Parser_GetInfo(threadEnv, nullptr, handle) != nullptr) {
                ++succeeded;
            }
            // An attached thread must detach before it ends; this also frees the local references
            // it made.
            TestVm()->DetachCurrentThread();
        });
    }
    // The threads use locals of this test by reference, so all of them have to finish before the
    // count is read and the test returns.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(succeeded.load(), 8);
}

}  // namespace
