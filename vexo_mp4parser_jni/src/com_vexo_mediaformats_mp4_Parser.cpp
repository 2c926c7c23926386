// Native methods of com.vexo.mediaformats.mp4.Parser, the load hook and the exported string
// helper. A parser reaches Java as a long holding its address.
#include <jni.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "common/buildinfo.h"
#include "common/exports.h"
#include "common/keptmemory.h"
#include "common/logging.h"
#include "common/workerpool.h"
#include "infoexport.h"
#include "jnierrors.h"
#include "jnipullreader.h"
#include "jnisupport.h"
#include "logsink.h"
#include "parserregistry.h"
#include "trackexport.h"
#include "vexo_mp4parser/src/mp4parser.h"

using vexo::mp4parser::frame_t;
using vexo::mp4parser::MP4Parser;

namespace {

// Built once by JNI_OnLoad, read-only afterwards.
std::string fullVersion;
std::string shortVersion;

using FeedFilled = ErrorCode (MP4Parser::*)(uint64_t, const ByteFiller&);

// Largest part of a Java array copied in one JNI call. The copy takes no critical region and every
// call lets a collection in, so neither a large array nor the parse that follows holds one up.
constexpr jsize kCopyPiece = 1 << 20;

// The array must not be null, as GetArrayLength needs a real one; FeedJavaBytes returns early for
// null. For an array of 10 bytes, offset 4 with length 6 passes (4 <= 4), while offset 4 with
// length 7 is refused (4 <= 3 fails).
bool ValidRange(JNIEnv* env, jbyteArray data, jint offset, jint length) {
    const jsize arrayLength = env->GetArrayLength(data);
    // Both sides stay within jint, so the comparison cannot overflow.
    return arrayLength > 0 && offset >= 0 && length >= 0 && offset <= arrayLength - length;
}

// Checks the Java array range, then has the parser take the bytes, copied straight into its storage
// a piece at a time.
ErrorCode FeedJavaBytes(JNIEnv* env, MP4Parser* parser, jbyteArray data, jint offset, jint length,
                        FeedFilled feed) {
    if (data == nullptr || length == 0) return 0;
    if (!ValidRange(env, data, offset, length)) {
        FATAL("Bounds checks failed on the specified buffer");
        return RAISE(JniError(JNI_ERR_INVALID_PARAMETERS));
    }
    const ByteFiller copy = [env, data, offset](uint8_t* destination, uint64_t count) -> ErrorCode {
        // count is the range checked above, so every piece lies within the array and within jint.
        for (uint64_t done = 0; done < count;) {
            const jsize piece = static_cast<jsize>(std::min<uint64_t>(count - done, kCopyPiece));
            env->GetByteArrayRegion(data, offset + static_cast<jsize>(done), piece,
                                    reinterpret_cast<jbyte*>(destination + done));
            if (env->ExceptionCheck()) {
                env->ExceptionClear();
                FATAL("Unable to obtain the raw pointer from jbyteArray");
                return RAISE(JniError(JNI_ERR_INVALID_PARAMETERS));
            }
            done += static_cast<uint64_t>(piece);
        }
        return 0;
    };
    return (parser->*feed)(static_cast<uint64_t>(length), copy);
}

// The answer of the methods that return an error code. Those that return an object give null for a
// refused handle, those that return a jboolean give JNI_FALSE, and the ones that return a size or
// a count give -1.
ErrorCode RefusedHandle() {
    return RAISE(JniError(JNI_ERR_INVALID_PARAMETERS));
}

}  // namespace

// Standard UTF-8, as file names are held, not the virtual machine's modified form (which writes a
// character outside the Basic Multilingual Plane as two 3-byte halves and U+0000 as two bytes). A lone
// surrogate has no UTF-8 form and becomes '?', as Java's own encoder makes it.
std::string& jstringToString(JNIEnv* env, jstring text, std::string& out) {
    // The text is appended to out, not put in its place, so a caller who wants only this string
    // passes an empty one. Null and empty strings leave out as it was.
    if (text == nullptr) return out;
    const jsize length = env->GetStringLength(text);
    if (length == 0) return out;
    // The length counts UTF-16 units, not characters: a character outside the Basic Multilingual
    // Plane takes two.
    std::u16string units(static_cast<size_t>(length), u'\0');
    // The units are copied into a buffer of our own, so no return path has string characters to
    // release.
    env->GetStringRegion(text, 0, length, reinterpret_cast<jchar*>(&units[0]));
    // The exception stays pending and out is unchanged. The caller has to test for the exception,
    // as the returned string alone does not show the failure.
    if (env->ExceptionCheck()) return out;
    // Three bytes for each unit is the upper bound: a single unit gives at most 3 bytes, and a
    // surrogate pair gives 4 for its two units. The loop below therefore never has to grow the
    // string.
    out.reserve(out.size() + units.size() * 3);
    for (size_t i = 0; i < units.size(); ++i) {
        uint32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDFFF) {
            // A pair needs a high surrogate first and a low one right after it. The size is tested
            // before units[i + 1] is read, so a high surrogate at the very end counts as lone, and
            // so does a low one that comes first.
            const bool pair =
                c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF;
            if (!pair) {
                // Only the lone unit is used up; the one after it is examined on its own in the
                // next round. The units D83D 0041 give "?A".
                out += '?';
                continue;
            }
            // Each half carries 10 bits, and the increment steps over the low half so that the
            // loop does not meet it again. For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            // Two bytes hold 11 bits, the top five in the first. U+00E9 becomes C3 A9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            // Three bytes hold 16 bits. U+20AC becomes E2 82 AC. Surrogates do not get here, since
            // they were joined or replaced above.
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            // Only joined pairs reach this branch. U+1F600 becomes F0 9F 98 80.
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

extern "C" {

// The virtual machine calls this while it loads the library, before a native method of the class
// can run. That is why the version method can read both texts without a lock.
JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM*, void*) {
    BuildVersionTexts(fullVersion, shortVersion);
    return JNI_VERSION_1_2;
}

// The class loader that loaded the library is gone, and with it every parser: what they left kept
// for later parsers goes back to the system, and no pool thread outlives the library's code.
JNIEXPORT void JNICALL JNI_OnUnload(JavaVM*, void*) {
    vexo::workerpool::StopIdleThreads();
    vexo::keptmemory::FreeAll();
}

// Needs no parser and takes no handle, since both texts were made at load time.
JNIEXPORT jstring JNICALL Java_com_vexo_mediaformats_mp4_Parser_version(JNIEnv* env, jobject, jboolean full) {
    return NewJavaString(env, (full ? fullVersion : shortVersion).c_str());
}

JNIEXPORT void JNICALL Java_com_vexo_mediaformats_mp4_Parser_activateInternalLogging(JNIEnv*, jobject,
                                                                                     jboolean enable) {
    SetInternalLogging(enable == JNI_TRUE);
}

// Creates a parser and enters it in the registry. Java keeps the returned handle, passes it to the
// other methods and ends with MP4ParserFree. A failure gives 0 and is described in the log, not by
// an exception.
JNIEXPORT jlong JNICALL Java_com_vexo_mediaformats_mp4_Parser_MP4ParserInit(JNIEnv* env, jobject) {
    ErrorCode err = 0;
    MP4Parser* parser = MP4Parser::GetInstance(err);
    if (parser == nullptr) {
        FATAL("MP4Parser::GetInstance failed: (%d) %s", static_cast<int32_t>(err), GetErrorDescription(err));
        // Comes after the FATAL above, so that the line just logged can be among those delivered.
        DeliverLogLines(env);
        return 0;
    }
    const jlong handle = parserregistry::Add(parser);
    if (handle == 0) {
        FATAL("MP4ParserInit: too many live parsers");
        // Without a handle Java could never free this parser, so it is released here. The zero
        // handle is then returned as the sign of failure.
        MP4Parser::ReleaseInstance(parser);
        DeliverLogLines(env);
    }
    return handle;
}

JNIEXPORT void JNICALL Java_com_vexo_mediaformats_mp4_Parser_MP4ParserFree(JNIEnv* env, jobject,
                                                                           jlong handle) {
    if (handle == 0) return;
    MP4Parser* parser = parserregistry::Remove(handle, "MP4ParserFree");
    if (parser != nullptr) MP4Parser::ReleaseInstance(parser);
    jnipull::Forget(env, handle);
    DeliverLogLines(env);
}

JNIEXPORT jint JNICALL Java_com_vexo_mediaformats_mp4_Parser_FeedFile(JNIEnv* env, jobject, jlong handle,
                                                                      jstring path) {
    // Each method that takes a handle, except MP4ParserFree, begins with such an object. It tests
    // false when the handle is refused, and otherwise gives access to the parser through the arrow
    // or Get(). The text is the name of the calling method and has to be kept in step with it.
    ParserCall parser(env, handle, "FeedFile");
    if (!parser) return static_cast<jint>(RefusedHandle());
    // Tested here because jstringToString leaves its output empty for null, which would reach the
    // parser as an empty path.
    if (path == nullptr) {
        FATAL("A null path was passed");
        return static_cast<jint>(RAISE(JniError(JNI_ERR_INVALID_PARAMETERS)));
    }
    std::string nativePath;
    jstringToString(env, path, nativePath);
    if (env->ExceptionCheck()) {
        // The characters could not be fetched (out of memory).
        env->ExceptionClear();
        // A code of its own, so that a failure inside Java can be told from a null path or a
        // refused handle.
        return static_cast<jint>(RAISE(JniError(JNI_ERR_JAVA_SIDE)));
    }
    return static_cast<jint>(parser->FeedFile(nativePath));
}

JNIEXPORT jint JNICALL Java_com_vexo_mediaformats_mp4_Parser_FeedPull(JNIEnv* env, jclass, jlong handle,
                                                                      jobject input) {
    ParserCall parser(env, handle, "FeedPull");
    if (!parser) return static_cast<jint>(RefusedHandle());
    if (input == nullptr) {
        FATAL("A null reader was passed");
        return static_cast<jint>(RAISE(JniError(JNI_ERR_INVALID_PARAMETERS)));
    }
    return static_cast<jint>(jnipull::Feed(env, handle, *parser.Get(), input));
}

JNIEXPORT void JNICALL Java_com_vexo_mediaformats_mp4_Parser_FeedDataBegin(JNIEnv* env, jobject,
                                                                           jlong handle) {
    ParserCall parser(env, handle, "FeedDataBegin");
    // The method returns nothing, so a refused handle does not show in a return value.
    if (parser) parser->FeedDataBegin();
}

JNIEXPORT jint JNICALL Java_com_vexo_mediaformats_mp4_Parser_FeedDataChunk(JNIEnv* env, jobject, jlong handle,
                                                                           jbyteArray data, jint offset,
                                                                           jint length) {
    ParserCall parser(env, handle, "FeedDataChunk");
    if (!parser) return static_cast<jint>(RefusedHandle());
    return static_cast<jint>(
        FeedJavaBytes(env, parser.Get(), data, offset, length, &MP4Parser::FeedDataChunkFilled));
}

JNIEXPORT jint JNICALL Java_com_vexo_mediaformats_mp4_Parser_FeedDataEnd(JNIEnv* env, jobject, jlong handle) {
    ParserCall parser(env, handle, "FeedDataEnd");
    if (!parser) return static_cast<jint>(RefusedHandle());
    return static_cast<jint>(parser->FeedDataEnd());
}

// The parser keeps its own copy, taken before the parse: the array is not held while it runs, and
// both GetJNIBuffer and a later FeedDataEnd read the block again.
JNIEXPORT jint JNICALL Java_com_vexo_mediaformats_mp4_Parser_FeedCompleteData(JNIEnv* env, jobject,
                                                                              jlong handle, jbyteArray data,
                                                                              jint offset, jint length) {
    ParserCall parser(env, handle, "FeedCompleteData");
    if (!parser) return static_cast<jint>(RefusedHandle());
    return static_cast<jint>(
        FeedJavaBytes(env, parser.Get(), data, offset, length, &MP4Parser::FeedCompleteDataFilled));
}

// 0 strict, 1 iso; any other value is refused with the parser's code and changes nothing.
JNIEXPORT jint JNICALL Java_com_vexo_mediaformats_mp4_Parser_SetInputRules(JNIEnv* env, jobject, jlong handle,
                                                                           jint rules) {
    ParserCall parser(env, handle, "SetInputRules");
    if (!parser) return static_cast<jint>(RefusedHandle());
    // A negative value becomes a large one, which names no rule set either.
    return static_cast<jint>(parser->SetInputRules(static_cast<uint32_t>(rules)));
}

// The bytes at the end of the input that the index leaves out; -1 for a refused handle.
JNIEXPORT jlong JNICALL Java_com_vexo_mediaformats_mp4_Parser_GetIncompleteTailSize(JNIEnv* env, jobject,
                                                                                    jlong handle) {
    ParserCall parser(env, handle, "GetIncompleteTailSize");
    if (!parser) return -1;
    const uint64_t size = parser->GetIncompleteTailSize();
    // A size above the range of jlong is capped. A plain cast would make it negative, and it could
    // be taken for the -1 of a refused handle.
    return size > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<jlong>(size);
}

// The ByteBuffer lies directly over the parser's memory: no bytes are copied, and the buffer
// neither owns the block nor keeps it alive. Java may use it only while the parser still holds
// that block. Null stands for a refused handle, no block, an empty block or a failed creation.
JNIEXPORT jobject JNICALL Java_com_vexo_mediaformats_mp4_Parser_GetJNIBuffer(JNIEnv* env, jobject,
                                                                             jlong handle) {
    ParserCall parser(env, handle, "GetJNIBuffer");
    if (!parser) return nullptr;
    const uint8_t* bytes = parser->GetInternalBuffer();
    if (bytes == nullptr) return nullptr;
    const uint64_t size = parser->GetInternalBufferSize();
    if (size == 0) return nullptr;
    // JNI takes a plain void pointer, hence the const_cast. The resulting buffer is writable on
    // the Java side, and a write there would change the bytes the parser itself reads.
    jobject buffer = env->NewDirectByteBuffer(const_cast<uint8_t*>(bytes), static_cast<jlong>(size));
    if (env->ExceptionCheck()) {
        FINEST("Exception occurred while instantiating a java ByteBuffer");
        env->ExceptionClear();
        return nullptr;
    }
    // The call may also return null without an exception, when the virtual machine does not
    // support direct buffers. The null is then passed on to Java.
    if (buffer == nullptr) FINEST("pEnv->NewDirectByteBuffer() failed");
    return buffer;
}

// A direct buffer over the parser's input from offset, as long as a Java buffer can be (2 GiB less a
// byte) or to the end; null at or past the end. An input over 2 GiB is read back through several.
JNIEXPORT jobject JNICALL Java_com_vexo_mediaformats_mp4_Parser_GetJNIBufferAt(JNIEnv* env, jobject,
                                                                               jlong handle, jlong offset) {
    ParserCall parser(env, handle, "GetJNIBufferAt");
    if (!parser || offset < 0) return nullptr;
    const uint8_t* bytes = parser->GetInternalBuffer();
    const uint64_t size = parser->GetInternalBufferSize();
    const uint64_t from = static_cast<uint64_t>(offset);
    if (bytes == nullptr || from >= size) return nullptr;
    const uint64_t length = std::min<uint64_t>(size - from, kMaxJavaArrayLength);
    jobject buffer = env->NewDirectByteBuffer(const_cast<uint8_t*>(bytes + from), static_cast<jlong>(length));
    if (env->ExceptionCheck()) {
        FINEST("Exception occurred while instantiating a java ByteBuffer");
        env->ExceptionClear();
        return nullptr;
    }
    return buffer;
}

JNIEXPORT jobject JNICALL Java_com_vexo_mediaformats_mp4_Parser_GetInfo(JNIEnv* env, jobject, jlong handle) {
    ParserCall parser(env, handle, "GetInfo");
    if (!parser) return nullptr;
    // A reference into the parser, not a copy. The Java objects are made from it before this
    // method returns.
    const vexo::mp4parser::info_t& info = parser->GetInfo();
    if (!InitInfoClasses(env)) {
        FATAL("Unable to initialize the info classes");
        return nullptr;
    }
    return CreateInfo(env, info);
}

JNIEXPORT jintArray JNICALL Java_com_vexo_mediaformats_mp4_Parser_GetTrackIds(JNIEnv* env, jobject,
                                                                              jlong handle) {
    ParserCall parser(env, handle, "GetTrackIds");
    if (!parser) return nullptr;
    return CreateTrackIds(env, parser.Get());
}

JNIEXPORT jboolean JNICALL Java_com_vexo_mediaformats_mp4_Parser_GetTrack(JNIEnv* env, jobject, jlong handle,
                                                                          jint trackId, jboolean withFrames,
                                                                          jobject track) {
    ParserCall parser(env, handle, "GetTrack");
    if (!parser) return JNI_FALSE;
    // Java has no unsigned int, so a track ID above 0x7FFFFFFF arrives negative and the cast
    // restores it: -1 stands for 0xFFFFFFFF. The result goes into the caller's track object, and
    // the return value only tells whether that worked.
    const bool done =
        ExportTrack(env, parser.Get(), static_cast<uint32_t>(trackId), withFrames == JNI_TRUE, track);
    return done ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jobject JNICALL Java_com_vexo_mediaformats_mp4_Parser_GetTrackFormat(JNIEnv* env, jobject,
                                                                               jlong handle, jint trackId) {
    ParserCall parser(env, handle, "GetTrackFormat");
    if (!parser) return nullptr;
    return CreateTrackFormat(env, parser.Get(), static_cast<uint32_t>(trackId));
}

JNIEXPORT jboolean JNICALL Java_com_vexo_mediaformats_mp4_Parser_GetFrames(JNIEnv* env, jobject, jlong handle,
                                                                           jint trackId, jobject track) {
    ParserCall parser(env, handle, "GetFrames");
    if (!parser) return JNI_FALSE;
    return ExportFrames(env, parser.Get(), static_cast<uint32_t>(trackId), track) ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_com_vexo_mediaformats_mp4_Parser_GetFrame(JNIEnv* env, jobject, jlong handle,
                                                                          jint trackId, jint index,
                                                                          jobject track, jobject frame) {
    ParserCall parser(env, handle, "GetFrame");
    if (!parser) return JNI_FALSE;
    // Widened with its sign, so a negative index is out of range for the parser.
    const uint64_t position = static_cast<uint64_t>(static_cast<int64_t>(index));
    // The frame belongs to the parser's index, so ExportFrame moves its values into the caller's
    // objects within this call and Java gets no pointer to it.
    const frame_t* found = parser->GetFrame(static_cast<uint32_t>(trackId), position);
    if (found == nullptr) return JNI_FALSE;
    return ExportFrame(env, *found, track, frame) ? JNI_TRUE : JNI_FALSE;
}

// A track's frame table in columns, in one call: see CopyFrameColumns. -1 for a refused handle.
JNIEXPORT jint JNICALL Java_com_vexo_mediaformats_mp4_Parser_CopyFrameColumns(
    JNIEnv* env, jobject, jlong handle, jint trackId, jlongArray dataOffset, jintArray dataLength,
    jlongArray dts, jlongArray cts, jintArray flags, jlongArray logicalDuration, jlongArray clockRate) {
    ParserCall parser(env, handle, "CopyFrameColumns");
    if (!parser) return -1;
    const FrameColumnArrays columns{dataOffset, dataLength, dts, cts, flags, logicalDuration, clockRate};
    return CopyFrameColumns(env, parser.Get(), static_cast<uint32_t>(trackId), columns);
}

JNIEXPORT jint JNICALL Java_com_vexo_mediaformats_mp4_Parser_CopySampleDescriptionIndexes(
    JNIEnv* env, jobject, jlong handle, jint trackId, jintArray indexes) {
    ParserCall parser(env, handle, "CopySampleDescriptionIndexes");
    if (!parser) return -1;
    return CopySampleDescriptionIndexes(env, parser.Get(), static_cast<uint32_t>(trackId), indexes);
}
}  // extern "C"

// Live input.

namespace {

// Returns a new Java array holding a copy of the values, or null when it could not be created. The
// native vector may go away as soon as the call is over.
jlongArray CreateLongArray(JNIEnv* env, const std::vector<jlong>& values) {
    jlongArray array = env->NewLongArray(static_cast<jsize>(values.size()));
    if (CreationFailed(env, array, "long[]")) return nullptr;
    env->SetLongArrayRegion(array, 0, static_cast<jsize>(values.size()), values.data());
    return array;
}

// Keeps the 64 bits as they are, so a value above INT64_MAX shows as negative in Java. The
// explicit cast is also what lets these values stand in the braced lists below, where a silent
// narrowing from uint64_t would not compile.
jlong Long(uint64_t value) {
    return static_cast<jlong>(value);
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_com_vexo_mediaformats_mp4_Parser_FeedDataUpdate(JNIEnv* env, jobject,
                                                                            jlong handle) {
    ParserCall parser(env, handle, "FeedDataUpdate");
    if (!parser) return static_cast<jint>(RefusedHandle());
    return static_cast<jint>(parser->FeedDataUpdate());
}

// {first new fragment, fragments, frames added, first changed position of the merged list, then for
// each track: its ID, the first changed position of its list, the number of frames added}.
JNIEXPORT jlongArray JNICALL Java_com_vexo_mediaformats_mp4_Parser_GetLastUpdate(JNIEnv* env, jobject,
                                                                                 jlong handle) {
    ParserCall parser(env, handle, "GetLastUpdate");
    if (!parser) return nullptr;
    const vexo::mp4parser::update_t& update = parser->GetLastUpdate();
    // Four values always come first and each track adds three, so two tracks give 4 + 2 * 3 = 10
    // values. Java finds the number of tracks as (length - 4) / 3.
    std::vector<jlong> values = {Long(update.firstFragment), Long(update.fragmentCount),
                                 Long(update.framesAdded), Long(update.allFramesFrom)};
    // The map is walked in ascending order of track ID, so the groups come out sorted.
    for (const auto& entry : update.tracks) {
        values.insert(values.end(), {Long(entry.first), Long(entry.second.from), Long(entry.second.count)});
    }
    return CreateLongArray(env, values);
}

// {first held fragment, number held}.
JNIEXPORT jlongArray JNICALL Java_com_vexo_mediaformats_mp4_Parser_GetHeldFragments(JNIEnv* env, jobject,
                                                                                    jlong handle) {
    ParserCall parser(env, handle, "GetHeldFragments");
    if (!parser) return nullptr;
    // The indexes held run from the first value up to the sum of both, without the sum itself: {3,
    // 5} means fragments 3 to 7.
    return CreateLongArray(env, {Long(parser->GetFirstFragment()), Long(parser->GetFragmentCount())});
}

// {index, moof offset, end, then for each track: its ID and the number of frames}, or null.
JNIEXPORT jlongArray JNICALL Java_com_vexo_mediaformats_mp4_Parser_GetFragment(JNIEnv* env, jobject,
                                                                               jlong handle, jlong index) {
    ParserCall parser(env, handle, "GetFragment");
    if (!parser || index < 0) return nullptr;
    // Read without building the frame lists, which a live stream followed with a window never needs.
    const uint64_t at = static_cast<uint64_t>(index);
    vexo::mp4parser::bounds_t bounds;
    std::map<uint32_t, uint64_t> counts;
    if (!parser->GetFragmentBounds(at, bounds) || !parser->CountFragmentFrames(at, counts)) return nullptr;
    std::vector<jlong> values = {Long(at), Long(bounds.offset), Long(bounds.offset + bounds.size)};
    for (const auto& entry : counts) {
        values.insert(values.end(), {Long(entry.first), Long(entry.second)});
    }
    return CreateLongArray(env, values);
}

JNIEXPORT jobject JNICALL Java_com_vexo_mediaformats_mp4_Parser_GetFragmentInfo(JNIEnv* env, jobject,
                                                                                jlong handle, jlong index) {
    ParserCall parser(env, handle, "GetFragmentInfo");
    if (!parser || index < 0) return nullptr;
    // The index from Java counts the fragments of the whole input, while moofs starts at the first
    // one still held. The difference of the two is the position in the vector.
    const uint64_t first = parser->GetFirstFragment();
    const auto& moofs = parser->GetInfo().moofs;
    const uint64_t at = static_cast<uint64_t>(index);
    // The first test guards the subtraction, which is unsigned and would wrap for a dropped
    // fragment. With first at 3 and five entries, index 4 reads moofs[1], while 2 and 8 both give
    // null.
    if (at < first || at - first >= moofs.size()) return nullptr;
    if (!InitInfoClasses(env)) {
        FATAL("Unable to initialize the info classes");
        return nullptr;
    }
    return CreateMOOF(env, moofs[at - first]);
}

JNIEXPORT jobjectArray JNICALL Java_com_vexo_mediaformats_mp4_Parser_GetFrameRange(JNIEnv* env, jobject,
                                                                                   jlong handle, jint trackId,
                                                                                   jlong from, jint count,
                                                                                   jobject track) {
    ParserCall parser(env, handle, "GetFrameRange");
    // Negative values are refused before the casts below, which would turn them into huge unsigned
    // ones.
    if (!parser || from < 0 || count < 0) return nullptr;
    return CreateFrameRange(env, parser.Get(), static_cast<uint32_t>(trackId), static_cast<uint64_t>(from),
                            static_cast<uint64_t>(count), track);
}

JNIEXPORT jobjectArray JNICALL Java_com_vexo_mediaformats_mp4_Parser_GetFragmentFrames(
    JNIEnv* env, jobject, jlong handle, jlong fragment, jint trackId, jobject track) {
    ParserCall parser(env, handle, "GetFragmentFrames");
    // The fragment number comes before the track ID here, whereas GetFrameRange takes the track ID
    // first.
    if (!parser || fragment < 0) return nullptr;
    return CreateFragmentFrames(env, parser.Get(), static_cast<uint64_t>(fragment),
                                static_cast<uint32_t>(trackId), track);
}

JNIEXPORT jint JNICALL Java_com_vexo_mediaformats_mp4_Parser_ReleaseDataBefore(JNIEnv* env, jobject,
                                                                               jlong handle, jlong offset) {
    ParserCall parser(env, handle, "ReleaseDataBefore");
    // A negative offset gets the same code as a refused handle, so Java cannot tell the two apart
    // by the result.
    if (!parser || offset < 0) return static_cast<jint>(RefusedHandle());
    return static_cast<jint>(parser->ReleaseDataBefore(static_cast<uint64_t>(offset)));
}

JNIEXPORT jint JNICALL Java_com_vexo_mediaformats_mp4_Parser_DropFragmentsBefore(JNIEnv* env, jobject,
                                                                                 jlong handle,
                                                                                 jlong fragment) {
    ParserCall parser(env, handle, "DropFragmentsBefore");
    // The number is checked before it is made unsigned. Fragments that stay keep their index after
    // a drop; GetHeldFragments tells which one is now the first.
    if (!parser || fragment < 0) return static_cast<jint>(RefusedHandle());
    return static_cast<jint>(parser->DropFragmentsBefore(static_cast<uint64_t>(fragment)));
}

}  // extern "C"
