#pragma once
// Process-wide caches of the Java classes, constructors, methods and field IDs that the
// export entry points use. Each cache resolves itself on first use, inside a native call, so
// the lookup goes through the class loader of the calling Java code.
#include <jni.h>

#include <atomic>
#include <cstddef>

#include "common/exports.h"

// One Java member of a cached class: exactly one of field and method is set.
template <typename Cache>
struct JavaMember {
    const char* name;
    const char* signature;
    jfieldID Cache::*field;
    jmethodID Cache::*method;
};

// What a cache resolves: the Java class, the cache's own name for its failure line, and its
// members in lookup order. The count comes from the member array itself.
template <typename Cache>
struct JavaClassLayout {
    // Init resolves the members into a buffer of this many before publishing them.
    static constexpr size_t kMaxMembers = 40;

    template <size_t N>
    constexpr JavaClassLayout(const char* className_, const char* cacheName_,
                              const JavaMember<Cache> (&members_)[N])
        : className(className_), cacheName(cacheName_), members(members_), memberCount(N) {
        static_assert(N <= kMaxMembers, "a layout holds at most kMaxMembers members");
    }

    const char* className;
    const char* cacheName;
    const JavaMember<Cache>* members;
    size_t memberCount;
};

// `clazz` is the readiness mark: it is published last, with release order, so a thread that
// sees it also sees every ID stored before it.
template <typename Cache>
class JavaClassCache {
  public:
    virtual ~JavaClassCache() {}
    // True when the cache is ready; a failed attempt leaves it empty so a later call retries.
    bool Init(JNIEnv* env);
    jclass Class() const { return clazz.load(std::memory_order_acquire); }

    std::atomic<jclass> clazz{nullptr};
};

struct TrackClassInfo : JavaClassCache<TrackClassInfo> {
    jfieldID _id = nullptr;
    jfieldID _type = nullptr;
    jfieldID _codecData = nullptr;
    jfieldID _framesCount = nullptr;
    jfieldID _maxFrameSize = nullptr;
    jfieldID _frames = nullptr;
    static const JavaClassLayout<TrackClassInfo> kLayout;
};

struct FrameClassInfo : JavaClassCache<FrameClassInfo> {
    jfieldID _track = nullptr;
    jfieldID _flags = nullptr;
    jfieldID _dataOffset = nullptr;
    jfieldID _dataLength = nullptr;
    jfieldID _dts = nullptr;
    jfieldID _cts = nullptr;
    jfieldID _clockRate = nullptr;
    jfieldID _logicalDuration = nullptr;
    jfieldID _sampleDescriptionIndex = nullptr;
    static const JavaClassLayout<FrameClassInfo> kLayout;
};

struct LongClassInfo : JavaClassCache<LongClassInfo> {
    jmethodID ctor = nullptr;
    static const JavaClassLayout<LongClassInfo> kLayout;
};

struct TreeMapClassInfo : JavaClassCache<TreeMapClassInfo> {
    jmethodID put = nullptr;
    static const JavaClassLayout<TreeMapClassInfo> kLayout;
};

struct ArrayListClassInfo : JavaClassCache<ArrayListClassInfo> {
    jmethodID ctor = nullptr;
    jmethodID set = nullptr;  // resolved so the class is checked whole, never called
    jmethodID add = nullptr;
    static const JavaClassLayout<ArrayListClassInfo> kLayout;
};

struct BoundsClassInfo : JavaClassCache<BoundsClassInfo> {
    jfieldID _offset = nullptr;
    jfieldID _size = nullptr;
    static const JavaClassLayout<BoundsClassInfo> kLayout;
};

struct CMTDClassInfo : JavaClassCache<CMTDClassInfo> {
    jfieldID _creation = nullptr;
    jfieldID _modification = nullptr;
    jfieldID _timescale = nullptr;
    jfieldID _duration = nullptr;
    static const JavaClassLayout<CMTDClassInfo> kLayout;
};

struct TRAKClassInfo : JavaClassCache<TRAKClassInfo> {
    jfieldID _trackID = nullptr;
    jfieldID _tkhd = nullptr;
    jfieldID _mdhd = nullptr;
    static const JavaClassLayout<TRAKClassInfo> kLayout;
};

struct TRAFClassInfo : JavaClassCache<TRAFClassInfo> {
    jfieldID _trackID = nullptr;
    jfieldID _tfdt_baseMediaDecodeTime = nullptr;
    jfieldID _duration = nullptr;
    static const JavaClassLayout<TRAFClassInfo> kLayout;
};

struct MOOFClassInfo : JavaClassCache<MOOFClassInfo> {
    jfieldID _mfhd_sequence_number = nullptr;
    jfieldID _trafs = nullptr;
    static const JavaClassLayout<MOOFClassInfo> kLayout;
};

struct MOOVClassInfo : JavaClassCache<MOOVClassInfo> {
    jfieldID _mvhd = nullptr;
    jfieldID _tracks = nullptr;
    static const JavaClassLayout<MOOVClassInfo> kLayout;
};

struct InfoClassInfo : JavaClassCache<InfoClassInfo> {
    jfieldID _moov = nullptr;
    jfieldID _moofs = nullptr;
    jfieldID _header = nullptr;
    jfieldID _payload = nullptr;
    static const JavaClassLayout<InfoClassInfo> kLayout;
};

struct TrackFormatClassInfo : JavaClassCache<TrackFormatClassInfo> {
    jfieldID _sampleEntry = nullptr;
    jfieldID _codec = nullptr;
    jfieldID _handlerType = nullptr;
    jfieldID _timescale = nullptr;
    jfieldID _language = nullptr;
    jfieldID _duration = nullptr;
    jfieldID _width = nullptr;
    jfieldID _height = nullptr;
    jfieldID _sampleRate = nullptr;
    jfieldID _channelCount = nullptr;
    jfieldID _protectionScheme = nullptr;
    jfieldID _editMediaTime = nullptr;
    jfieldID _presentationDelay = nullptr;
    jfieldID _movieTimescale = nullptr;
    jfieldID _edits = nullptr;
    jfieldID _sampleEntries = nullptr;
    jfieldID _sampleEntryIndex = nullptr;
    static const JavaClassLayout<TrackFormatClassInfo> kLayout;
};

struct SampleEntryClassInfo : JavaClassCache<SampleEntryClassInfo> {
    jfieldID _index = nullptr;
    jfieldID _sampleEntry = nullptr;
    jfieldID _codec = nullptr;
    jfieldID _width = nullptr;
    jfieldID _height = nullptr;
    jfieldID _sampleRate = nullptr;
    jfieldID _channelCount = nullptr;
    jfieldID _protectionScheme = nullptr;
    jfieldID _codecData = nullptr;
    jfieldID _paspH = nullptr;
    jfieldID _paspV = nullptr;
    jfieldID _hasBitRate = nullptr;
    jfieldID _bufferSize = nullptr;
    jfieldID _maxBitrate = nullptr;
    jfieldID _avgBitrate = nullptr;
    jfieldID _colourType = nullptr;
    jfieldID _colourPrimaries = nullptr;
    jfieldID _colourTransfer = nullptr;
    jfieldID _colourMatrix = nullptr;
    jfieldID _colourFullRange = nullptr;
    jfieldID _iccProfile = nullptr;
    jfieldID _hasMasteringDisplay = nullptr;
    jfieldID _displayX0 = nullptr;
    jfieldID _displayY0 = nullptr;
    jfieldID _displayX1 = nullptr;
    jfieldID _displayY1 = nullptr;
    jfieldID _displayX2 = nullptr;
    jfieldID _displayY2 = nullptr;
    jfieldID _whitePointX = nullptr;
    jfieldID _whitePointY = nullptr;
    jfieldID _maxLuminance = nullptr;
    jfieldID _minLuminance = nullptr;
    jfieldID _hasContentLight = nullptr;
    jfieldID _maxContentLightLevel = nullptr;
    jfieldID _maxPicAverageLightLevel = nullptr;
    static const JavaClassLayout<SampleEntryClassInfo> kLayout;
};

struct EditClassInfo : JavaClassCache<EditClassInfo> {
    jfieldID _segmentDuration = nullptr;
    jfieldID _mediaTime = nullptr;
    jfieldID _mediaRate = nullptr;
    static const JavaClassLayout<EditClassInfo> kLayout;
};

extern VEXO_EXPORT TrackClassInfo trackClassInfo;
extern VEXO_EXPORT FrameClassInfo frameClassInfo;
extern VEXO_EXPORT LongClassInfo longClassInfo;
extern VEXO_EXPORT TreeMapClassInfo treeMapClassInfo;
extern VEXO_EXPORT ArrayListClassInfo arrayListClassInfo;
extern VEXO_EXPORT BoundsClassInfo boundsClassInfo;
extern VEXO_EXPORT CMTDClassInfo cmtdClassInfo;
extern VEXO_EXPORT TRAKClassInfo trakClassInfo;
extern VEXO_EXPORT TRAFClassInfo trafClassInfo;
extern VEXO_EXPORT MOOFClassInfo moofClassInfo;
extern VEXO_EXPORT MOOVClassInfo moovClassInfo;
extern VEXO_EXPORT InfoClassInfo infoClassInfo;
struct DiagnosisClassInfo : JavaClassCache<DiagnosisClassInfo> {
    jmethodID ctor = nullptr;  // (String reason, String detail)
    static const JavaClassLayout<DiagnosisClassInfo> kLayout;
};

extern VEXO_EXPORT TrackFormatClassInfo trackFormatClassInfo;
extern VEXO_EXPORT SampleEntryClassInfo sampleEntryClassInfo;
extern VEXO_EXPORT EditClassInfo editClassInfo;
extern VEXO_EXPORT DiagnosisClassInfo diagnosisClassInfo;
