/*
 * Copies what the parser knows of tracks, frames and formats into Java objects and arrays over
 * JNI. The exports first make sure the cached class info is ready and, where the caller passes an
 * object, that it is of the expected class, because the field IDs are used unchecked after that.
 * Frames reach Java as one object per frame, taken from the parser's frame list or copied in
 * batches, or as primitive columns filled piece by piece. New objects and arrays are held in
 * scoped local references while being filled, so an early return drops them. Failure comes back as
 * false, null or -1.
 */
#include "trackexport.h"

#include <algorithm>
#include <vector>

#include "common/keptmemory.h"
#include "common/logging.h"
#include "javaclasscache.h"
#include "jnisupport.h"
#include "vexo_mp4parser/src/codecstrings.h"

using vexo::mp4parser::edit_t;
using vexo::mp4parser::frame_list_t;
using vexo::mp4parser::frame_t;
using vexo::mp4parser::MP4Parser;
using vexo::mp4parser::track_format_t;
using vexo::mp4parser::track_t;

namespace {

// Frames copied out of the parser at a time, where a list of them is not needed.
constexpr size_t kCopyBatch = 256;

// The single-frame export leaves _flags alone; the frame tables set it.
void SetFrameFields(JNIEnv* env, jobject target, jobject track, const frame_t& frame, bool withFlags) {
    // The cached field IDs are valid only once InitFrameClass has succeeded, and target must be an
    // instance of that class. Both are up to the caller, since nothing is checked here.
    const FrameClassInfo& info = frameClassInfo;
    env->SetObjectField(target, info._track, track);
    if (withFlags) env->SetLongField(target, info._flags, ToJavaLong(frame.flags));
    env->SetLongField(target, info._dataOffset, ToJavaLong(frame.data.offset));
    env->SetIntField(target, info._dataLength, ToJavaInt(frame.data.size));
    env->SetLongField(target, info._dts, frame.dts);
    env->SetLongField(target, info._cts, frame.cts);
    env->SetLongField(target, info._clockRate, frame.clockRate);
    env->SetLongField(target, info._logicalDuration, frame.logicalDuration);
    env->SetIntField(target, info._sampleDescriptionIndex, ToJavaInt(frame.sampleDescriptionIndex));
}

bool StoreFrame(JNIEnv* env, jobjectArray array, jsize index, jobject track, const frame_t& frame) {
    // The scoped reference is dropped at the end of each call. Without that, a table of 100000
    // frames would pile up 100000 local references before the native method returned. The array
    // keeps the element alive once it is stored.
    ScopedLocal element(env, AllocInstance(env, frameClassInfo.Class(), "Frame"));
    if (!element) return false;
    SetFrameFields(env, element.Get(), track, frame, true);
    env->SetObjectArrayElement(array, index, element.Get());
    if (!env->ExceptionCheck()) return true;
    FINEST("Exception occurred while storing an element inside the array");
    // The exception is cleared because the false result carries the failure from here on, and
    // further JNI calls, such as deleting the partly filled array, follow on the way out.
    env->ExceptionClear();
    return false;
}

// The codec bytes as a new byte[], or null in codec when the track has none; false on failure.
bool CreateCodecData(JNIEnv* env, const track_t& track, jbyteArray& codec) {
    // Cleared first, so a track without codec bytes succeeds with null and the caller can tell
    // that from a failure by the result alone.
    codec = nullptr;
    if (track.codecData == nullptr || track.codecDataLength == 0) return true;
    // A longer block would wrap to a negative array length.
    const bool fits = track.codecDataLength <= kMaxJavaArrayLength;
    // The cast runs only for a length known to fit. An oversized block skips the allocation, which
    // leaves codec null with no exception pending, and so ends at the null check further down.
    const jsize length = fits ? static_cast<jsize>(track.codecDataLength) : 0;
    if (fits) codec = env->NewByteArray(length);
    if (env->ExceptionCheck()) {
        CreationFailed(env, codec, "byte[]");
        codec = nullptr;
        return false;
    }
    if (codec == nullptr) {
        FINEST("pEnv->NewByteArray() failed");
        return false;
    }
    // The bytes are copied into the Java heap, so the new array does not depend on the parser's
    // buffer afterwards.
    env->SetByteArrayRegion(codec, 0, length, reinterpret_cast<const jbyte*>(track.codecData));
    return true;
}

void SetTrackFields(JNIEnv* env, jobject target, const track_t& track, jbyteArray codec,
                    jobjectArray frames) {
    // The object fields are written even when codec or frames is null, which clears whatever the
    // Java object held there before. A reused Track exported without frames therefore loses its
    // old frame array.
    const TrackClassInfo& info = trackClassInfo;
    env->SetIntField(target, info._id, ToJavaInt(track.id));
    env->SetIntField(target, info._type, ToJavaInt(track.type));
    env->SetObjectField(target, info._codecData, codec);
    env->SetLongField(target, info._framesCount, ToJavaLong(track.framesCount));
    env->SetLongField(target, info._maxFrameSize, ToJavaLong(track.maxFrameSize));
    env->SetObjectField(target, info._frames, frames);
}

// Field IDs of one class used on an object of another (say a class of the same name from another
// class loader) would corrupt it, and a null object would crash the virtual machine.
bool IsCallerObject(JNIEnv* env, jobject object, jclass clazz, const char* what) {
    // Null needs its own test ahead of the class test, because IsInstanceOf answers true for a
    // null reference, which can be cast to any class.
    if (object == nullptr) {
        FATAL("A null %s object was passed", what);
        return false;
    }
    if (env->IsInstanceOf(object, clazz)) return true;
    FATAL("The %s object passed is of another class", what);
    return false;
}

bool IsCallerTrack(JNIEnv* env, jobject track) {
    // Reads the cached Track class, so InitTrackClasses has to succeed first. The callers chain
    // the two with || in that order.
    return IsCallerObject(env, track, trackClassInfo.Class(), "Track");
}

// An InternalFrame[] of count frames, the i-th being frameAt(i); false on failure, with out
// possibly a partly filled array.
template <typename FrameAt>
bool CreateFrameArray(JNIEnv* env, size_t count, FrameAt frameAt, jobject track, jobjectArray& out) {
    // The count is compared before it is narrowed to jsize. When it is too large, or the class is
    // not available, array stays null and the creation check below ends the call. A count of 0
    // passes and gives an empty array, not null.
    jclass frameClass = frameClassInfo.Class();
    jobjectArray array = nullptr;
    if (frameClass != nullptr && count <= kMaxJavaArrayLength) {
        array = env->NewObjectArray(static_cast<jsize>(count), frameClass, nullptr);
    }
    if (CreationFailed(env, array, "Frame[]")) return false;
    // Handed out before the first element is stored, so that after a failure half way the caller
    // holds the reference and can delete it.
    out = array;
    for (size_t i = 0; i < count; ++i) {
        if (!StoreFrame(env, out, static_cast<jsize>(i), track, frameAt(i))) return false;
    }
    return true;
}

// The array, or null after deleting a partly filled one.
jobjectArray Finished(JNIEnv* env, bool built, jobjectArray array) {
    if (built) return array;
    if (array != nullptr) env->DeleteLocalRef(array);
    return nullptr;
}

}  // namespace

bool getFrames(JNIEnv* env, MP4Parser* parser, uint32_t trackId, jobjectArray& out, jobject track) {
    out = nullptr;
    // The list holds pointers to the parser's own frames, and the lambda below returns references
    // to them without copying. The parser must not change its list until the array is complete.
    const frame_list_t& frames = parser->GetFrames(trackId);
    if (frames.empty()) return true;
    return CreateFrameArray(
        env, frames.size(), [&](size_t i) -> const frame_t& { return *frames[i]; }, track, out);
}

namespace {

// count frames copied out of the parser a batch at a time (copy(from, n, out) gives how many it
// copied), which builds no frame list.
template <typename Copy>
jobjectArray CreateCopiedFrames(JNIEnv* env, uint64_t count, Copy copy, jobject track) {
    // Sized to the smaller of the two, so 10 frames take a batch of 10 and 600 take one of 256.
    // With a count of 0 the batch is empty, and frameAt is then never called.
    std::vector<frame_t> batch(std::min<uint64_t>(kCopyBatch, count));
    uint64_t batchFrom = 0;
    uint64_t batchCount = 0;
    const frame_t none;
    auto frameAt = [&](size_t i) -> const frame_t& {
        // Refills when i lies outside the window [batchFrom, batchFrom + batchCount). The window
        // starts empty, so index 0 triggers the first copy. With 600 frames and full batches, the
        // copies happen at i = 0, 256 and 512, and the calls between them read from the batch.
        if (i < batchFrom || i - batchFrom >= batchCount) {
            batchFrom = i;
            batchCount = copy(i, batch.size(), batch.data());
        }
        // If the parser delivers fewer frames than were counted, the index gets a default frame
        // instead of a stale batch entry or a read past the copied part.
        return i - batchFrom < batchCount ? batch[i - batchFrom] : none;
    };
    jobjectArray out = nullptr;
    const bool built = CreateFrameArray(env, count, frameAt, track, out);
    // Turns a failed build into null and deletes the partly filled array, so callers see a
    // complete array or nothing.
    return Finished(env, built, out);
}

}  // namespace

jobjectArray CreateFrameRange(JNIEnv* env, MP4Parser* parser, uint32_t trackId, uint64_t from, uint64_t count,
                              jobject track) {
    if (!InitTrackClasses(env) || !IsCallerTrack(env, track)) return nullptr;
    const uint64_t frames = parser->CountFrames(trackId);
    // Testing from first keeps the unsigned subtraction from wrapping, and comparing against the
    // remainder avoids the sum from + count, which could overflow. With 100 frames, from = 90 and
    // count = 20 is refused because 20 > 10, while from = 100 and count = 0 passes and gives an
    // empty array.
    if (from > frames || count > frames - from) {
        FATAL("Frame range out of bounds");
        return nullptr;
    }
    // The index i counts from the start of the range, so from is added for the parser. The last
    // batch may reach past the range into later frames of the track, but those are never read,
    // because the array loop stops at count.
    return CreateCopiedFrames(
        env, count,
        [&](uint64_t i, uint64_t n, frame_t* out) { return parser->CopyFrames(trackId, from + i, n, out); },
        track);
}

jobjectArray CreateFragmentFrames(JNIEnv* env, MP4Parser* parser, uint64_t fragment, uint32_t trackId,
                                  jobject track) {
    if (!InitTrackClasses(env) || !IsCallerTrack(env, track)) return nullptr;
    std::map<uint32_t, uint64_t> counts;
    // An unknown fragment gives null. A known fragment that brought nothing to this track gives an
    // empty array instead, since its missing entry in counts is taken as 0 below.
    if (!parser->CountFragmentFrames(fragment, counts)) return nullptr;
    auto found = counts.find(trackId);
    return CreateCopiedFrames(
        env, found == counts.end() ? 0 : found->second,
        [&](uint64_t i, uint64_t n, frame_t* out) {
            return parser->CopyFragmentFrames(fragment, trackId, i, n, out);
        },
        track);
}

bool InitFrameClass(JNIEnv* env) {
    // Runs ahead of every use of the frame class and its field IDs. Init is called on each export,
    // not just on the first.
    if (frameClassInfo.Init(env)) return true;
    FATAL("Unable to initialize `com/vexo/mediaformats/mp4/InternalFrame` class info");
    return false;
}

bool InitTrackClasses(JNIEnv* env) {
    // Covers the frame class too, because the exports that take a Track also build InternalFrame
    // objects that point to it.
    if (!trackClassInfo.Init(env)) {
        FATAL("Unable to initialize `com/vexo/mediaformats/mp4/Track` class info");
        return false;
    }
    return InitFrameClass(env);
}

bool ExportTrack(JNIEnv* env, MP4Parser* parser, uint32_t trackId, bool withFrames, jobject track) {
    const track_t* found = parser->GetTrack(trackId);
    // The order matters: an unknown track returns before any Java class is touched, and the class
    // test on the caller's object needs the class info that InitTrackClasses prepares.
    if (found == nullptr || !InitTrackClasses(env) || !IsCallerTrack(env, track)) return false;
    jbyteArray codec = nullptr;
    if (!CreateCodecData(env, *found, codec)) return false;
    ScopedLocal codecRef(env, codec);
    jobjectArray frames = nullptr;
    const bool built = !withFrames || getFrames(env, parser, trackId, frames, track);
    // Takes hold of the array before the result is tested, because getFrames may fail and still
    // leave a partly filled array behind.
    ScopedLocal framesRef(env, frames);
    if (!built) return false;
    // The caller's object is written only after the codec bytes and the frames have both been
    // built, so a failed export leaves it as it was.
    SetTrackFields(env, track, *found, codec, frames);
    return true;
}

bool ExportFrames(JNIEnv* env, MP4Parser* parser, uint32_t trackId, jobject track) {
    if (!InitTrackClasses(env) || !IsCallerTrack(env, track)) return false;
    jobjectArray frames = nullptr;
    // A track without frames, or an unknown one, succeeds with null, and the Track's frame field
    // is then set to null. Only that field is touched here, unlike in ExportTrack.
    const bool built = getFrames(env, parser, trackId, frames, track);
    ScopedLocal framesRef(env, frames);
    if (!built) return false;
    env->SetObjectField(track, trackClassInfo._frames, frames);
    return true;
}

bool ExportFrame(JNIEnv* env, const frame_t& frame, jobject track, jobject target) {
    // Only the frame class is needed, as the values go into an existing object of the caller and
    // no array is built. The class test guards the field writes that follow.
    if (!InitFrameClass(env) || !IsCallerObject(env, target, frameClassInfo.Class(), "InternalFrame"))
        return false;
    SetFrameFields(env, target, track, frame, false);
    return true;
}

jintArray CreateTrackIds(JNIEnv* env, MP4Parser* parser) {
    const auto& tracks = parser->GetTracks();
    // No tracks gives null, the same as a failed allocation, so the caller cannot tell the two
    // apart by the result.
    if (tracks.empty()) return nullptr;
    std::vector<jint> ids;
    ids.reserve(tracks.size());
    // The ids are gathered in a native vector first, so that one region call moves them all
    // instead of one JNI call per id. Their order is that of the parser's track container.
    for (const auto& entry : tracks) ids.push_back(ToJavaInt(entry.first));
    jintArray array = env->NewIntArray(static_cast<jsize>(ids.size()));
    if (CreationFailed(env, array, "int[]")) return nullptr;
    env->SetIntArrayRegion(array, 0, static_cast<jsize>(ids.size()), ids.data());
    return array;
}

namespace {

// A four-character code as a Java string; null for 0 (no handler, no protection).
bool SetCodeField(JNIEnv* env, jobject target, jfieldID field, uint32_t code) {
    if (code == 0) return true;
    return SetBuiltField(env, target, field, NewJavaString(env, vexo::mp4parser::FourCCText(code).c_str()));
}

bool SetTextField(JNIEnv* env, jobject target, jfieldID field, const std::string& text) {
    return SetBuiltField(env, target, field, NewJavaString(env, text.c_str()));
}

// Frames per piece of the column copy: the columns go out through native staging arrays with one
// Set<Type>ArrayRegion each, never a critical region, so a collection can run between pieces
// however long the track.
constexpr size_t kColumnPiece = 16384;

// False, with the exception cleared, when the virtual machine could not take a piece.
// The frames are copied a batch at a time from the parser, which reads them from its compact
// records while nobody asked for the frame lists: the export builds no frame_t list.
bool FillColumns(JNIEnv* env, MP4Parser* parser, uint32_t trackId, size_t total,
                 const FrameColumnArrays& columns) {
    // The staging vectors are no longer than the track needs: 100 frames take 100 elements, while
    // 20000 take 16384 and are used twice.
    const size_t staged = std::min(kColumnPiece, total);
    std::vector<jlong> dataOffset(staged), dts(staged), cts(staged), logicalDuration(staged),
        clockRate(staged);
    std::vector<jint> dataLength(staged), flags(staged);
    std::vector<frame_t> batch(std::min(kCopyBatch, total));
    // With 20000 frames and full batches, the first piece holds 16384 frames read in 64 batches of
    // 256. The second holds the remaining 3616, read in 14 full batches and one of 32.
    for (size_t from = 0; from < total; from += kColumnPiece) {
        const size_t count = std::min(kColumnPiece, total - from);
        for (size_t done = 0; done < count;) {
            // The request is capped at what the piece still lacks, so done + i stays below count
            // and inside the staging vectors. A shorter answer is fine, since the loop advances by
            // the number actually copied.
            const size_t n = static_cast<size_t>(
                parser->CopyFrames(trackId, from + done, std::min(batch.size(), count - done), batch.data()));
            if (n == 0) return false;  // the list is shorter than its count: nothing to copy
            for (size_t i = 0; i < n; ++i) {
                const frame_t& frame = batch[i];
                const size_t at = done + i;
                dataOffset[at] = ToJavaLong(frame.data.offset);
                dataLength[at] = ToJavaInt(frame.data.size);
                dts[at] = frame.dts;
                cts[at] = frame.cts;
                flags[at] = ToJavaInt(frame.flags);
                logicalDuration[at] = frame.logicalDuration;
                clockRate[at] = frame.clockRate;
            }
            done += n;
        }
        // The caller checked every array against the frame count, which fits a jsize.
        const jsize at = static_cast<jsize>(from);
        const jsize n = static_cast<jsize>(count);
        env->SetLongArrayRegion(columns.dataOffset, at, n, dataOffset.data());
        env->SetIntArrayRegion(columns.dataLength, at, n, dataLength.data());
        env->SetLongArrayRegion(columns.dts, at, n, dts.data());
        env->SetLongArrayRegion(columns.cts, at, n, cts.data());
        env->SetIntArrayRegion(columns.flags, at, n, flags.data());
        env->SetLongArrayRegion(columns.logicalDuration, at, n, logicalDuration.data());
        env->SetLongArrayRegion(columns.clockRate, at, n, clockRate.data());
        // Pieces written before a failure stay in the caller's arrays, so after a false result
        // their content is not to be used.
        if (env->ExceptionCheck()) {
            env->ExceptionClear();
            return false;
        }
    }
    return true;
}

bool HoldsAtLeast(JNIEnv* env, jarray array, size_t count) {
    // The null test comes first because GetArrayLength must not be given a null reference. A null
    // array counts as too short even when count is 0.
    return array != nullptr && static_cast<size_t>(env->GetArrayLength(array)) >= count;
}

// The edit list as an Edit[], or null after a failure (with the exception pending).
jobjectArray CreateEdits(JNIEnv* env, const std::vector<edit_t>& edits) {
    if (!editClassInfo.Init(env)) {
        FATAL("Unable to initialize `com/vexo/mediaformats/mp4/Edit` class info");
        return nullptr;
    }
    if (edits.size() > kMaxJavaArrayLength) return nullptr;
    const EditClassInfo& info = editClassInfo;
    // An empty edit list still gives an array of length 0, so null from here means failure and
    // CreateTrackFormat can test for just that.
    ScopedLocal array(env, env->NewObjectArray(static_cast<jsize>(edits.size()), info.Class(), nullptr));
    if (!array || env->ExceptionCheck()) return nullptr;
    for (size_t i = 0; i < edits.size(); ++i) {
        // Released at the end of every turn, so a long edit list does not fill the local reference
        // table.
        ScopedLocal edit(env, AllocInstance(env, info.Class(), "Edit"));
        if (!edit) return nullptr;
        env->SetLongField(edit.Get(), info._segmentDuration, static_cast<jlong>(edits[i].segmentDuration));
        env->SetLongField(edit.Get(), info._mediaTime, edits[i].mediaTime);
        env->SetIntField(edit.Get(), info._mediaRate, edits[i].mediaRate);
        env->SetObjectArrayElement(static_cast<jobjectArray>(array.Get()), static_cast<jsize>(i), edit.Get());
        if (env->ExceptionCheck()) return nullptr;
    }
    return static_cast<jobjectArray>(array.Release());
}

}  // namespace

namespace {

// A new byte[] of bytes, or null for none; false on failure.
bool SetBytesField(JNIEnv* env, jobject target, jfieldID field, const std::vector<uint8_t>& bytes) {
    // Success without touching the field, so an entry with no bytes keeps what the newly allocated
    // object has there.
    if (bytes.empty()) return true;
    if (bytes.size() > kMaxJavaArrayLength) return false;
    const jsize length = static_cast<jsize>(bytes.size());
    jbyteArray array = env->NewByteArray(length);
    if (CreationFailed(env, array, "byte[]")) return false;
    env->SetByteArrayRegion(array, 0, length, reinterpret_cast<const jbyte*>(bytes.data()));
    return SetBuiltField(env, target, field, array);
}

void SetEntryBoxes(JNIEnv* env, jobject target, const vexo::mp4parser::sample_entry_format_t& e) {
    // Only primitive fields are set here. Those calls allocate nothing and raise no Java
    // exception, so there is no result to return.
    const SampleEntryClassInfo& info = sampleEntryClassInfo;
    env->SetLongField(target, info._paspH, ToJavaLong(e.pixelAspect.hSpacing));
    env->SetLongField(target, info._paspV, ToJavaLong(e.pixelAspect.vSpacing));
    // The values beside a presence flag are copied whether or not the flag is set. A reader in
    // Java has to look at the flag before using the bit rate, mastering display or light level
    // numbers.
    env->SetBooleanField(target, info._hasBitRate, e.bitRate.present);
    env->SetLongField(target, info._bufferSize, ToJavaLong(e.bitRate.bufferSize));
    env->SetLongField(target, info._maxBitrate, ToJavaLong(e.bitRate.maxBitrate));
    env->SetLongField(target, info._avgBitrate, ToJavaLong(e.bitRate.avgBitrate));
    env->SetIntField(target, info._colourPrimaries, ToJavaInt(e.colour.primaries));
    env->SetIntField(target, info._colourTransfer, ToJavaInt(e.colour.transfer));
    env->SetIntField(target, info._colourMatrix, ToJavaInt(e.colour.matrix));
    env->SetBooleanField(target, info._colourFullRange, e.colour.fullRange);
    const vexo::mp4parser::mastering_display_t& m = e.masteringDisplay;
    env->SetBooleanField(target, info._hasMasteringDisplay, m.present);
    // Pairing the field IDs by index lets one loop copy the three primaries. At c = 1 it writes
    // primariesX[1] to _displayX1 and primariesY[1] to _displayY1.
    const jfieldID xs[] = {info._displayX0, info._displayX1, info._displayX2};
    const jfieldID ys[] = {info._displayY0, info._displayY1, info._displayY2};
    for (int c = 0; c < 3; ++c) {
        env->SetIntField(target, xs[c], ToJavaInt(m.primariesX[c]));
        env->SetIntField(target, ys[c], ToJavaInt(m.primariesY[c]));
    }
    env->SetIntField(target, info._whitePointX, ToJavaInt(m.whitePointX));
    env->SetIntField(target, info._whitePointY, ToJavaInt(m.whitePointY));
    env->SetLongField(target, info._maxLuminance, ToJavaLong(m.maxLuminance));
    env->SetLongField(target, info._minLuminance, ToJavaLong(m.minLuminance));
    env->SetBooleanField(target, info._hasContentLight, e.contentLight.present);
    env->SetIntField(target, info._maxContentLightLevel, ToJavaInt(e.contentLight.maxContentLightLevel));
    env->SetIntField(target, info._maxPicAverageLightLevel,
                     ToJavaInt(e.contentLight.maxPicAverageLightLevel));
}

// A new SampleEntry of one entry of a track's format, or null after a failure.
jobject CreateSampleEntry(JNIEnv* env, const vexo::mp4parser::sample_entry_format_t& e) {
    // Relies on SetSampleEntries having initialised this class info before its loop.
    const SampleEntryClassInfo& info = sampleEntryClassInfo;
    ScopedLocal object(env, AllocInstance(env, info.Class(), "SampleEntry"));
    if (!object) return nullptr;
    jobject target = object.Get();
    // The && chain stops at the first failure, so no further strings or arrays are created after
    // it. These are the steps that allocate, and they come before the plain numbers, which cannot
    // fail.
    const bool built = SetCodeField(env, target, info._sampleEntry, e.sampleEntry) &&
                       SetTextField(env, target, info._codec, e.codec) &&
                       SetCodeField(env, target, info._protectionScheme, e.protectionScheme) &&
                       SetCodeField(env, target, info._colourType, e.colour.colourType) &&
                       SetBytesField(env, target, info._codecData, e.codecData) &&
                       SetBytesField(env, target, info._iccProfile, e.colour.iccProfile);
    if (!built) {
        FINEST("Exception occurred while filling a SampleEntry");
        return nullptr;
    }
    env->SetIntField(target, info._index, ToJavaInt(e.index));
    env->SetIntField(target, info._width, ToJavaInt(e.width));
    env->SetIntField(target, info._height, ToJavaInt(e.height));
    env->SetIntField(target, info._sampleRate, ToJavaInt(e.sampleRate));
    env->SetIntField(target, info._channelCount, ToJavaInt(e.channelCount));
    SetEntryBoxes(env, target, e);
    // Release passes the local reference to the caller. On the earlier returns the scoped
    // reference drops the half-built object instead.
    return object.Release();
}

// The format's SampleEntry[] into its field; false on failure.
bool SetSampleEntries(JNIEnv* env, jobject target, const track_format_t& format) {
    if (!sampleEntryClassInfo.Init(env)) {
        FATAL("Unable to initialize `com/vexo/mediaformats/mp4/SampleEntry` class info");
        return false;
    }
    const std::vector<vexo::mp4parser::sample_entry_format_t>& entries = format.sampleEntries;
    if (entries.size() > kMaxJavaArrayLength) return false;
    jobjectArray array =
        env->NewObjectArray(static_cast<jsize>(entries.size()), sampleEntryClassInfo.Class(), nullptr);
    if (CreationFailed(env, array, "SampleEntry[]")) return false;
    ScopedLocal arrayRef(env, array);
    for (size_t i = 0; i < entries.size(); ++i) {
        // Each entry's reference is dropped once the array holds it, which keeps the number of
        // live local references constant however many entries there are.
        ScopedLocal entry(env, CreateSampleEntry(env, entries[i]));
        if (!entry) return false;
        env->SetObjectArrayElement(array, static_cast<jsize>(i), entry.Get());
        if (env->ExceptionCheck()) {
            env->ExceptionClear();
            return false;
        }
    }
    // Stored only when every entry is in place, so the format object never points to a partly
    // filled array. The field ID comes from the class info that CreateTrackFormat initialises
    // before calling this.
    env->SetObjectField(target, trackFormatClassInfo._sampleEntries, array);
    return true;
}

}  // namespace

jobject CreateTrackFormat(JNIEnv* env, MP4Parser* parser, uint32_t trackId) {
    const track_format_t* format = parser->GetTrackFormat(trackId);
    // Tested before the class set-up, so asking for a track that the parser has no format for does
    // no Java work and logs nothing here.
    if (format == nullptr) return nullptr;
    if (!trackFormatClassInfo.Init(env)) {
        FATAL("Unable to initialize `com/vexo/mediaformats/mp4/TrackFormat` class info");
        return nullptr;
    }
    const TrackFormatClassInfo& info = trackFormatClassInfo;
    ScopedLocal object(env, AllocInstance(env, info.Class(), "TrackFormat"));
    // From here on every failure returns null, and the scoped reference drops the unfinished
    // object. Java never receives a TrackFormat with only some of its fields set.
    if (!object) return nullptr;
    jobject target = object.Get();
    // The texts are ASCII (codes show unprintable bytes as '?'), so the modified UTF-8 is plain.
    const bool texts = SetCodeField(env, target, info._sampleEntry, format->sampleEntry) &&
                       SetTextField(env, target, info._codec, format->codec) &&
                       SetCodeField(env, target, info._handlerType, format->handlerType) &&
                       SetTextField(env, target, info._language, format->language) &&
                       SetCodeField(env, target, info._protectionScheme, format->protectionScheme);
    if (!texts) {
        FINEST("Exception occurred while instantiating a java String");
        return nullptr;
    }
    env->SetLongField(target, info._timescale, ToJavaLong(format->timescale));
    env->SetLongField(target, info._duration, ToJavaLong(format->duration));
    env->SetIntField(target, info._width, ToJavaInt(format->width));
    env->SetIntField(target, info._height, ToJavaInt(format->height));
    env->SetIntField(target, info._sampleRate, ToJavaInt(format->sampleRate));
    env->SetIntField(target, info._channelCount, ToJavaInt(format->channelCount));
    env->SetLongField(target, info._editMediaTime, format->editMediaTime);
    env->SetLongField(target, info._presentationDelay, format->presentationDelay);
    env->SetLongField(target, info._movieTimescale, ToJavaLong(format->movieTimescale));
    // The edits array gets its own scoped reference. Once the field is set the object keeps the
    // array alive, and the local reference can go.
    ScopedLocal edits(env, CreateEdits(env, format->edits));
    if (!edits) return nullptr;
    env->SetObjectField(target, info._edits, edits.Get());
    env->SetIntField(target, info._sampleEntryIndex, ToJavaInt(format->sampleEntryIndex));
    if (!SetSampleEntries(env, target, *format)) return nullptr;
    return object.Release();
}

jint CopySampleDescriptionIndexes(JNIEnv* env, MP4Parser* parser, uint32_t trackId, jintArray indexes) {
    // Kept apart from the 0 returned further down, which means that the track exists and each
    // index read was 1.
    if (parser->GetTrack(trackId) == nullptr) return -1;
    // Read a batch at a time from the parser, which builds no frame list for it.
    const uint64_t count = parser->CountFrames(trackId);
    // Stays empty, with no allocation, for as long as every index read is 1.
    std::vector<jint> values;
    std::vector<frame_t> batch(std::min<uint64_t>(kCopyBatch, count));
    bool allFirst = true;
    for (uint64_t from = 0, n = 0; from < count; from += n) {
        n = parser->CopyFrames(trackId, from, batch.size(), batch.data());
        if (n == 0) break;
        for (uint64_t i = 0; i < n; ++i) {
            const uint32_t index = batch[i].sampleDescriptionIndex;
            // Stored only from the first frame of another entry on, the 1s before it filled in then.
            if (allFirst && index == 1) continue;
            if (count > kMaxJavaArrayLength) return -1;
            // Fills in the 1s that were skipped so far. For indexes 1, 1, 2, 1 the third frame
            // makes values {1, 1}, then 2 is added, and the fourth frame is added as well because
            // allFirst is now false. If the very first frame differs, zero 1s are filled in.
            if (allFirst) values.assign(from + i, 1);
            allFirst = false;
            values.push_back(ToJavaInt(index));
        }
    }
    // The caller's array is not touched in this case, so it may be null or hold old content.
    if (allFirst) return 0;
    // A null or short array is not an error: the needed length is returned with nothing written,
    // and the caller can allocate that many elements and call again.
    if (!HoldsAtLeast(env, indexes, values.size())) return static_cast<jint>(values.size());
    env->SetIntArrayRegion(indexes, 0, static_cast<jsize>(values.size()), values.data());
    return static_cast<jint>(values.size());
}

jint CopyFrameColumns(JNIEnv* env, MP4Parser* parser, uint32_t trackId, const FrameColumnArrays& columns) {
    if (parser->GetTrack(trackId) == nullptr) return -1;
    const uint64_t frames = parser->CountFrames(trackId);
    // Checked before anything is narrowed, so that the jsize offsets in FillColumns and the jint
    // result cannot overflow.
    if (frames > kMaxJavaArrayLength) {
        FATAL("Track %u has too many frames for a Java array", trackId);
        return -1;
    }
    const size_t count = static_cast<size_t>(frames);
    for (jarray array : {static_cast<jarray>(columns.dataOffset), static_cast<jarray>(columns.dataLength),
                         static_cast<jarray>(columns.dts), static_cast<jarray>(columns.cts),
                         static_cast<jarray>(columns.flags), static_cast<jarray>(columns.logicalDuration),
                         static_cast<jarray>(columns.clockRate)}) {
        // One missing or short column is enough to leave all seven untouched and return the count.
        // Calling with null arrays is thus a way to ask for the size first.
        if (!HoldsAtLeast(env, array, count)) return static_cast<jint>(count);
    }
    if (count == 0) return 0;
    if (!FillColumns(env, parser, trackId, count, columns)) {
        FATAL("Unable to copy the frame columns");
        return -1;
    }
    return static_cast<jint>(count);
}
