#include "trackexport.h"

#include <vector>

#include "common/logging.h"
#include "javaclasscache.h"
#include "jnisupport.h"
#include "vexo_mp4parser/src/codecstrings.h"

using vexo::mp4parser::frame_list_t;
using vexo::mp4parser::frame_t;
using vexo::mp4parser::MP4Parser;
using vexo::mp4parser::track_format_t;
using vexo::mp4parser::track_t;

namespace {

// The single-frame export leaves _flags alone; the frame tables set it.
void SetFrameFields(JNIEnv* env, jobject target, jobject track, const frame_t& frame, bool withFlags) {
    const FrameClassInfo& info = frameClassInfo;
    env->SetObjectField(target, info._track, track);
    if (withFlags) env->SetLongField(target, info._flags, ToJavaLong(frame.flags));
    env->SetLongField(target, info._dataOffset, ToJavaLong(frame.data.offset));
    env->SetIntField(target, info._dataLength, ToJavaInt(frame.data.size));
    env->SetLongField(target, info._dts, frame.dts);
    env->SetLongField(target, info._cts, frame.cts);
    env->SetLongField(target, info._clockRate, frame.clockRate);
    env->SetLongField(target, info._logicalDuration, frame.logicalDuration);
}

bool StoreFrame(JNIEnv* env, jobjectArray array, jsize index, jobject track, const frame_t& frame) {
    ScopedLocal element(env, AllocInstance(env, frameClassInfo.Class(), "Frame"));
    if (!element) return false;
    SetFrameFields(env, element.Get(), track, frame, true);
    env->SetObjectArrayElement(array, index, element.Get());
    if (!env->ExceptionCheck()) return true;
    FINEST("Exception occurred while storing an element inside the array");
    env->ExceptionClear();
    return false;
}

// The codec bytes as a new byte[], or null in codec when the track has none; false on failure.
bool CreateCodecData(JNIEnv* env, const track_t& track, jbyteArray& codec) {
    codec = nullptr;
    if (track.codecData == nullptr || track.codecDataLength == 0) return true;
    // A longer block would wrap to a negative array length.
    const bool fits = track.codecDataLength <= kMaxJavaArrayLength;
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
    env->SetByteArrayRegion(codec, 0, length, reinterpret_cast<const jbyte*>(track.codecData));
    return true;
}

void SetTrackFields(JNIEnv* env, jobject target, const track_t& track, jbyteArray codec,
                    jobjectArray frames) {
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
    if (object == nullptr) {
        FATAL("A null %s object was passed", what);
        return false;
    }
    if (env->IsInstanceOf(object, clazz)) return true;
    FATAL("The %s object passed is of another class", what);
    return false;
}

bool IsCallerTrack(JNIEnv* env, jobject track) {
    return IsCallerObject(env, track, trackClassInfo.Class(), "Track");
}

// An InternalFrame[] of count frames, the i-th being frameAt(i); false on failure, with out
// possibly a partly filled array.
template <typename FrameAt>
bool CreateFrameArray(JNIEnv* env, size_t count, FrameAt frameAt, jobject track, jobjectArray& out) {
    jclass frameClass = frameClassInfo.Class();
    jobjectArray array = nullptr;
    if (frameClass != nullptr && count <= kMaxJavaArrayLength) {
        array = env->NewObjectArray(static_cast<jsize>(count), frameClass, nullptr);
    }
    if (CreationFailed(env, array, "Frame[]")) return false;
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
    const frame_list_t& frames = parser->GetFrames(trackId);
    if (frames.empty()) return true;
    return CreateFrameArray(
        env, frames.size(), [&](size_t i) -> const frame_t& { return *frames[i]; }, track, out);
}

jobjectArray CreateFrameRange(JNIEnv* env, MP4Parser* parser, uint32_t trackId, uint64_t from, uint64_t count,
                              jobject track) {
    if (!InitTrackClasses(env) || !IsCallerTrack(env, track)) return nullptr;
    const frame_list_t& frames = parser->GetFrames(trackId);
    if (from > frames.size() || count > frames.size() - from) {
        FATAL("Frame range out of bounds");
        return nullptr;
    }
    jobjectArray out = nullptr;
    const bool built = CreateFrameArray(
        env, count, [&](size_t i) -> const frame_t& { return *frames[from + i]; }, track, out);
    return Finished(env, built, out);
}

jobjectArray CreateFragmentFrames(JNIEnv* env, MP4Parser* parser, uint64_t fragment, uint32_t trackId,
                                  jobject track) {
    if (!InitTrackClasses(env) || !IsCallerTrack(env, track)) return nullptr;
    const vexo::mp4parser::fragment_t* held = parser->GetFragment(fragment);
    if (held == nullptr) return nullptr;
    auto found = held->frames.find(trackId);
    const vexo::mp4parser::fragment_frames_t run =
        found == held->frames.end() ? vexo::mp4parser::fragment_frames_t() : found->second;
    jobjectArray out = nullptr;
    const bool built = CreateFrameArray(
        env, run.count, [&](size_t i) -> const frame_t& { return run.first[i]; }, track, out);
    return Finished(env, built, out);
}

bool InitFrameClass(JNIEnv* env) {
    if (frameClassInfo.Init(env)) return true;
    FATAL("Unable to initialize `com/vexo/mediaformats/mp4/InternalFrame` class info");
    return false;
}

bool InitTrackClasses(JNIEnv* env) {
    if (!trackClassInfo.Init(env)) {
        FATAL("Unable to initialize `com/vexo/mediaformats/mp4/Track` class info");
        return false;
    }
    return InitFrameClass(env);
}

bool ExportTrack(JNIEnv* env, MP4Parser* parser, uint32_t trackId, bool withFrames, jobject track) {
    const track_t* found = parser->GetTrack(trackId);
    if (found == nullptr || !InitTrackClasses(env) || !IsCallerTrack(env, track)) return false;
    jbyteArray codec = nullptr;
    if (!CreateCodecData(env, *found, codec)) return false;
    ScopedLocal codecRef(env, codec);
    jobjectArray frames = nullptr;
    const bool built = !withFrames || getFrames(env, parser, trackId, frames, track);
    ScopedLocal framesRef(env, frames);
    if (!built) return false;
    SetTrackFields(env, track, *found, codec, frames);
    return true;
}

bool ExportFrames(JNIEnv* env, MP4Parser* parser, uint32_t trackId, jobject track) {
    if (!InitTrackClasses(env) || !IsCallerTrack(env, track)) return false;
    jobjectArray frames = nullptr;
    const bool built = getFrames(env, parser, trackId, frames, track);
    ScopedLocal framesRef(env, frames);
    if (!built) return false;
    env->SetObjectField(track, trackClassInfo._frames, frames);
    return true;
}

bool ExportFrame(JNIEnv* env, const frame_t& frame, jobject track, jobject target) {
    if (!InitFrameClass(env) || !IsCallerObject(env, target, frameClassInfo.Class(), "InternalFrame"))
        return false;
    SetFrameFields(env, target, track, frame, false);
    return true;
}

jintArray CreateTrackIds(JNIEnv* env, MP4Parser* parser) {
    const auto& tracks = parser->GetTracks();
    if (tracks.empty()) return nullptr;
    std::vector<jint> ids;
    ids.reserve(tracks.size());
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

// Holds the elements of every column at once, without a JNI call in between, and gives them
// back (copied back where the virtual machine copied them out) when it goes.
class CriticalColumns {
  public:
    CriticalColumns(JNIEnv* env, const FrameColumnArrays& arrays) : env_(env) {
        jarray all[] = {arrays.dataOffset, arrays.dataLength,      arrays.dts,      arrays.cts,
                        arrays.flags,      arrays.logicalDuration, arrays.clockRate};
        for (size_t i = 0; i < kCount; ++i) {
            arrays_[i] = all[i];
            elements_[i] = env->GetPrimitiveArrayCritical(all[i], nullptr);
            if (elements_[i] == nullptr) break;
        }
    }
    ~CriticalColumns() {
        for (size_t i = kCount; i-- > 0;) {
            if (elements_[i] != nullptr) env_->ReleasePrimitiveArrayCritical(arrays_[i], elements_[i], 0);
        }
    }
    CriticalColumns(const CriticalColumns&) = delete;
    CriticalColumns& operator=(const CriticalColumns&) = delete;

    bool Held() const { return elements_[kCount - 1] != nullptr; }
    jlong* Long(size_t i) const { return static_cast<jlong*>(elements_[i]); }
    jint* Int(size_t i) const { return static_cast<jint*>(elements_[i]); }

  private:
    static constexpr size_t kCount = 7;
    JNIEnv* env_;
    jarray arrays_[kCount] = {};
    void* elements_[kCount] = {};
};

// No JNI call may run while the columns are held, so a failure is reported once they are given back.
bool FillColumns(JNIEnv* env, const frame_list_t& frames, const FrameColumnArrays& columns) {
    CriticalColumns held(env, columns);
    if (!held.Held()) return false;
    jlong* dataOffset = held.Long(0);
    jint* dataLength = held.Int(1);
    jlong* dts = held.Long(2);
    jlong* cts = held.Long(3);
    jint* flags = held.Int(4);
    jlong* logicalDuration = held.Long(5);
    jlong* clockRate = held.Long(6);
    for (size_t i = 0; i < frames.size(); ++i) {
        const frame_t& frame = *frames[i];
        dataOffset[i] = ToJavaLong(frame.data.offset);
        dataLength[i] = ToJavaInt(frame.data.size);
        dts[i] = frame.dts;
        cts[i] = frame.cts;
        flags[i] = ToJavaInt(frame.flags);
        logicalDuration[i] = frame.logicalDuration;
        clockRate[i] = frame.clockRate;
    }
    return true;
}

bool HoldsAtLeast(JNIEnv* env, jarray array, size_t count) {
    return array != nullptr && static_cast<size_t>(env->GetArrayLength(array)) >= count;
}

}  // namespace

jobject CreateTrackFormat(JNIEnv* env, MP4Parser* parser, uint32_t trackId) {
    const track_format_t* format = parser->GetTrackFormat(trackId);
    if (format == nullptr) return nullptr;
    if (!trackFormatClassInfo.Init(env)) {
        FATAL("Unable to initialize `com/vexo/mediaformats/mp4/TrackFormat` class info");
        return nullptr;
    }
    const TrackFormatClassInfo& info = trackFormatClassInfo;
    ScopedLocal object(env, AllocInstance(env, info.Class(), "TrackFormat"));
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
    return object.Release();
}

jint CopyFrameColumns(JNIEnv* env, MP4Parser* parser, uint32_t trackId, const FrameColumnArrays& columns) {
    if (parser->GetTrack(trackId) == nullptr) return -1;
    const frame_list_t& frames = parser->GetFrames(trackId);
    if (frames.size() > kMaxJavaArrayLength) {
        FATAL("Track %u has too many frames for a Java array", trackId);
        return -1;
    }
    const size_t count = frames.size();
    for (jarray array : {static_cast<jarray>(columns.dataOffset), static_cast<jarray>(columns.dataLength),
                         static_cast<jarray>(columns.dts), static_cast<jarray>(columns.cts),
                         static_cast<jarray>(columns.flags), static_cast<jarray>(columns.logicalDuration),
                         static_cast<jarray>(columns.clockRate)}) {
        if (!HoldsAtLeast(env, array, count)) return static_cast<jint>(count);
    }
    if (count == 0) return 0;
    if (!FillColumns(env, frames, columns)) {
        FATAL("Unable to obtain the raw pointers of the frame columns");
        env->ExceptionClear();
        return -1;
    }
    return static_cast<jint>(count);
}
