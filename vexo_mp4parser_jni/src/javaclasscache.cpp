/*
 * Looks up Java classes with their field and method IDs once and keeps them for the JNI code that
 * builds or fills those objects. Each cache type supplies a layout made of a class name, a name
 * for the log and a member table, and the shared Init works through it. Init takes a global
 * reference to the class, resolves the members into a local array, and then publishes IDs and
 * class under a lock, the class last. A non-null class is therefore the sign that the IDs are
 * ready, and the IDs must not be used before Init has returned true. A failed Init leaves the
 * cache empty, so it can be tried again.
 */
#include "javaclasscache.h"

#include <mutex>

#include "common/logging.h"

namespace {

// Field signatures shared by several tables. JNI wants the "L...;" form in a signature, while the
// class names in the layouts go to FindClass and are written without it.
constexpr const char* kBoundsSig = "Lcom/vexo/mediaformats/mp4/info/Bounds;";
constexpr const char* kCMTDSig = "Lcom/vexo/mediaformats/mp4/info/CMTD;";
constexpr const char* kTreeMapSig = "Ljava/util/TreeMap;";
constexpr const char* kStringSig = "Ljava/lang/String;";

// Guards only the short publish step, never a JNI call: a class initialiser run by FindClass
// may itself call back into the library and reach the same cache.
std::mutex publishMutex;

// Result for one table row, at the same index as the row. Only the member that fits the kind of
// row gets filled. Keeping results here until all lookups have succeeded means a failed Init never
// leaves a half-filled cache.
struct ResolvedMember {
    jfieldID field = nullptr;
    jmethodID method = nullptr;
};

// Also counts a non-null result as failed when an exception is pending, because most JNI functions
// must not be called in that state.
bool Failed(JNIEnv* env, const void* result) {
    return result == nullptr || env->ExceptionCheck();
}

// A new global reference to the class, or null with any exception still pending.
jclass FindGlobalClass(JNIEnv* env, const char* className) {
    // FindClass uses the class loader of the calling Java method. On a thread attached from native
    // code with no Java caller it falls back to the system loader, which usually can't find
    // application classes, so the first Init should run on a call coming from Java or from
    // JNI_OnLoad.
    jclass local = env->FindClass(className);
    if (Failed(env, local)) return nullptr;
    // The local reference is valid only on this thread and until the native call returns. The
    // global one can be shared between threads, and it keeps the class from being unloaded, which
    // would invalidate the IDs.
    jclass global = static_cast<jclass>(env->NewGlobalRef(local));
    // Done before the check so that both outcomes release the local reference; DeleteLocalRef is
    // allowed while an exception is pending.
    env->DeleteLocalRef(local);
    if (Failed(env, global)) {
        if (global != nullptr) env->DeleteGlobalRef(global);
        return nullptr;
    }
    return global;
}

template <typename Cache>
bool ResolveMember(JNIEnv* env, jclass clazz, const JavaMember<Cache>& member, ResolvedMember& out) {
    // A non-null field pointer marks a field row; any other row is looked up as a method. A row
    // must therefore set exactly one of its two pointers.
    if (member.field != nullptr) {
        out.field = env->GetFieldID(clazz, member.name, member.signature);
        return !Failed(env, out.field);
    }
    // Constructors come this way too, under the name "<init>" with return type V. Both lookups
    // find instance members only, so a static Java member would make Init fail.
    out.method = env->GetMethodID(clazz, member.name, member.signature);
    return !Failed(env, out.method);
}

template <typename Cache>
bool ResolveMembers(JNIEnv* env, jclass clazz, const JavaClassLayout<Cache>& layout, ResolvedMember* out) {
    for (size_t i = 0; i < layout.memberCount; ++i) {
        // Stops at the first miss, since the NoSuchFieldError or NoSuchMethodError it leaves
        // pending rules out further lookups. The out array needs room for memberCount entries.
        if (!ResolveMember(env, clazz, layout.members[i], out[i])) return false;
    }
    return true;
}

// Stores the IDs and then the class, unless another thread got there first; returns whether
// the global reference was kept.
template <typename Cache>
bool Publish(Cache& cache, jclass global, const ResolvedMember* resolved) {
    std::lock_guard<std::mutex> lock(publishMutex);
    // A relaxed load is enough here because the store below happens under the same mutex. False
    // tells the caller that it still owns its global reference.
    if (cache.clazz.load(std::memory_order_relaxed) != nullptr) return false;
    const JavaClassLayout<Cache>& layout = Cache::kLayout;
    for (size_t i = 0; i < layout.memberCount; ++i) {
        const JavaMember<Cache>& member = layout.members[i];
        if (member.field != nullptr) {
            // Reads as cache.*(member.field): the row holds a pointer to member, which selects the
            // field of this cache that receives the ID.
            cache.*member.field = resolved[i].field;
        } else {
            cache.*member.method = resolved[i].method;
        }
    }
    // Must stay the last write. The release order makes the IDs visible to a thread that reads the
    // class with acquire order; stored earlier, the class could be seen while some IDs were still
    // null.
    cache.clazz.store(global, std::memory_order_release);
    return true;
}

}  // namespace

// Returns true once the cache is filled, whichever thread filled it. Two threads may resolve the
// same class at once, since no lock is held during the lookups; the later one to publish drops its
// own global reference and still succeeds with the IDs already stored.
template <typename Cache>
bool JavaClassCache<Cache>::Init(JNIEnv* env) {
    if (Class() != nullptr) return true;
    const JavaClassLayout<Cache>& layout = Cache::kLayout;
    jclass global = FindGlobalClass(env, layout.className);
    // Fixed size, so kMaxMembers has to cover the longest table that uses it; for
    // SampleEntryClassInfo that means at least 35 entries.
    ResolvedMember resolved[JavaClassLayout<Cache>::kMaxMembers];
    if (global != nullptr && ResolveMembers(env, global, layout, resolved)) {
        // The downcast relies on Cache deriving from JavaClassCache<Cache>, so that this object
        // really is a Cache.
        if (!Publish(static_cast<Cache&>(*this), global, resolved)) env->DeleteGlobalRef(global);
        return true;
    }
    FATAL("%s::Init failed", layout.cacheName);
    // Lets the caller go on making JNI calls. The false result is then the only sign of failure it
    // gets; the Java exception itself is gone.
    env->ExceptionClear();
    // Null when the class was not found, non-null when one of its members was missing. The class
    // was not published in either case, so nothing else can be using this reference.
    if (global != nullptr) env->DeleteGlobalRef(global);
    return false;
}

// A row gives the Java name, the JNI signature, and then a field or a method pointer with the
// other one null. Name and signature must match the Java declaration exactly: one renamed or
// retyped field, for instance after a code shrinker has run, makes Init fail for the whole class.
const JavaMember<TrackClassInfo> kTrackMembers[] = {
    {"_id", "I", &TrackClassInfo::_id, nullptr},
    {"_type", "I", &TrackClassInfo::_type, nullptr},
    {"_codecData", "[B", &TrackClassInfo::_codecData, nullptr},
    {"_framesCount", "J", &TrackClassInfo::_framesCount, nullptr},
    {"_maxFrameSize", "J", &TrackClassInfo::_maxFrameSize, nullptr},
    {"_frames", "[Lcom/vexo/mediaformats/mp4/InternalFrame;", &TrackClassInfo::_frames, nullptr}};

const JavaClassLayout<TrackClassInfo> TrackClassInfo::kLayout = {"com/vexo/mediaformats/mp4/Track",
                                                                 "TrackClassInfo", kTrackMembers};

const JavaMember<FrameClassInfo> kFrameMembers[] = {
    {"_track", "Lcom/vexo/mediaformats/mp4/Track;", &FrameClassInfo::_track, nullptr},
    {"_flags", "J", &FrameClassInfo::_flags, nullptr},
    {"_dataOffset", "J", &FrameClassInfo::_dataOffset, nullptr},
    {"_dataLength", "I", &FrameClassInfo::_dataLength, nullptr},
    {"_dts", "J", &FrameClassInfo::_dts, nullptr},
    {"_cts", "J", &FrameClassInfo::_cts, nullptr},
    {"_clockRate", "J", &FrameClassInfo::_clockRate, nullptr},
    {"_logicalDuration", "J", &FrameClassInfo::_logicalDuration, nullptr},
    {"_sampleDescriptionIndex", "I", &FrameClassInfo::_sampleDescriptionIndex, nullptr}};

const JavaClassLayout<FrameClassInfo> FrameClassInfo::kLayout = {"com/vexo/mediaformats/mp4/InternalFrame",
                                                                 "FrameClassInfo", kFrameMembers};

// "(J)V" picks the constructor that takes a primitive long, not the one that takes a String.
const JavaMember<LongClassInfo> kLongMembers[] = {{"<init>", "(J)V", nullptr, &LongClassInfo::ctor}};

const JavaClassLayout<LongClassInfo> LongClassInfo::kLayout = {"java/lang/Long", "LongClassInfo",
                                                               kLongMembers};

// Generics are erased in signatures, so key and value are plain Object whatever the Java source
// declares. put returns the previous value as a local reference, or null for a new key.
const JavaMember<TreeMapClassInfo> kTreeMapMembers[] = {
    {"put", "(Ljava/lang/Object;Ljava/lang/Object;)Ljava/lang/Object;", nullptr, &TreeMapClassInfo::put}};

const JavaClassLayout<TreeMapClassInfo> TreeMapClassInfo::kLayout = {"java/util/TreeMap", "TreeMapClassInfo",
                                                                     kTreeMapMembers};

// The int constructor sets the capacity, not the size. A list made with capacity 3 still has size
// 0, so set(0, x) throws IndexOutOfBoundsException until add has created that element.
const JavaMember<ArrayListClassInfo> kArrayListMembers[] = {
    {"<init>", "(I)V", nullptr, &ArrayListClassInfo::ctor},
    {"set", "(ILjava/lang/Object;)Ljava/lang/Object;", nullptr, &ArrayListClassInfo::set},
    {"add", "(Ljava/lang/Object;)Z", nullptr, &ArrayListClassInfo::add}};

const JavaClassLayout<ArrayListClassInfo> ArrayListClassInfo::kLayout = {
    "java/util/ArrayList", "ArrayListClassInfo", kArrayListMembers};

// Both are Java longs, so values above 2^31 - 1 fit.
const JavaMember<BoundsClassInfo> kBoundsMembers[] = {{"_offset", "J", &BoundsClassInfo::_offset, nullptr},
                                                      {"_size", "J", &BoundsClassInfo::_size, nullptr}};

const JavaClassLayout<BoundsClassInfo> BoundsClassInfo::kLayout = {"com/vexo/mediaformats/mp4/info/Bounds",
                                                                   "BoundsClassInfo", kBoundsMembers};

// These fields hold references to Bounds objects, not numbers, so they are written with
// SetObjectField.
const JavaMember<CMTDClassInfo> kCMTDMembers[] = {
    {"_creation", kBoundsSig, &CMTDClassInfo::_creation, nullptr},
    {"_modification", kBoundsSig, &CMTDClassInfo::_modification, nullptr},
    {"_timescale", kBoundsSig, &CMTDClassInfo::_timescale, nullptr},
    {"_duration", kBoundsSig, &CMTDClassInfo::_duration, nullptr}};

const JavaClassLayout<CMTDClassInfo> CMTDClassInfo::kLayout = {"com/vexo/mediaformats/mp4/info/CMTD",
                                                               "CMTDClassInfo", kCMTDMembers};

// Both headers use the CMTD class, as _mvhd of MOOV does, so one CMTD cache serves all three.
const JavaMember<TRAKClassInfo> kTRAKMembers[] = {{"_trackID", "J", &TRAKClassInfo::_trackID, nullptr},
                                                  {"_tkhd", kCMTDSig, &TRAKClassInfo::_tkhd, nullptr},
                                                  {"_mdhd", kCMTDSig, &TRAKClassInfo::_mdhd, nullptr}};

const JavaClassLayout<TRAKClassInfo> TRAKClassInfo::kLayout = {"com/vexo/mediaformats/mp4/info/TRAK",
                                                               "TRAKClassInfo", kTRAKMembers};

// Only the decode time is a Bounds object; the track ID and duration are plain longs.
const JavaMember<TRAFClassInfo> kTRAFMembers[] = {
    {"_trackID", "J", &TRAFClassInfo::_trackID, nullptr},
    {"_tfdt_baseMediaDecodeTime", kBoundsSig, &TRAFClassInfo::_tfdt_baseMediaDecodeTime, nullptr},
    {"_duration", "J", &TRAFClassInfo::_duration, nullptr}};

const JavaClassLayout<TRAFClassInfo> TRAFClassInfo::kLayout = {"com/vexo/mediaformats/mp4/info/TRAF",
                                                               "TRAFClassInfo", kTRAFMembers};

// GetFieldID compares the declared type, so the Java field has to be declared as TreeMap itself.
// Declaring it as Map or SortedMap would make the lookup fail even if it held a TreeMap.
const JavaMember<MOOFClassInfo> kMOOFMembers[] = {
    {"_mfhd_sequence_number", kBoundsSig, &MOOFClassInfo::_mfhd_sequence_number, nullptr},
    {"_trafs", kTreeMapSig, &MOOFClassInfo::_trafs, nullptr}};

const JavaClassLayout<MOOFClassInfo> MOOFClassInfo::kLayout = {"com/vexo/mediaformats/mp4/info/MOOF",
                                                               "MOOFClassInfo", kMOOFMembers};

const JavaMember<MOOVClassInfo> kMOOVMembers[] = {{"_mvhd", kCMTDSig, &MOOVClassInfo::_mvhd, nullptr},
                                                  {"_tracks", kTreeMapSig, &MOOVClassInfo::_tracks, nullptr}};

const JavaClassLayout<MOOVClassInfo> MOOVClassInfo::kLayout = {"com/vexo/mediaformats/mp4/info/MOOV",
                                                               "MOOVClassInfo", kMOOVMembers};

// As with the maps, _moofs must be declared as ArrayList, not List.
const JavaMember<InfoClassInfo> kInfoMembers[] = {
    {"_moov", "Lcom/vexo/mediaformats/mp4/info/MOOV;", &InfoClassInfo::_moov, nullptr},
    {"_moofs", "Ljava/util/ArrayList;", &InfoClassInfo::_moofs, nullptr},
    {"_header", kBoundsSig, &InfoClassInfo::_header, nullptr},
    {"_payload", kBoundsSig, &InfoClassInfo::_payload, nullptr}};

const JavaClassLayout<InfoClassInfo> InfoClassInfo::kLayout = {"com/vexo/mediaformats/mp4/info/Info",
                                                               "InfoClassInfo", kInfoMembers};

// The leading "[" marks _edits and _sampleEntries as arrays. Creating such an array takes the
// element class, which the Edit and SampleEntry caches hold.
const JavaMember<TrackFormatClassInfo> kTrackFormatMembers[] = {
    {"_sampleEntry", kStringSig, &TrackFormatClassInfo::_sampleEntry, nullptr},
    {"_codec", kStringSig, &TrackFormatClassInfo::_codec, nullptr},
    {"_handlerType", kStringSig, &TrackFormatClassInfo::_handlerType, nullptr},
    {"_timescale", "J", &TrackFormatClassInfo::_timescale, nullptr},
    {"_language", kStringSig, &TrackFormatClassInfo::_language, nullptr},
    {"_duration", "J", &TrackFormatClassInfo::_duration, nullptr},
    {"_width", "I", &TrackFormatClassInfo::_width, nullptr},
    {"_height", "I", &TrackFormatClassInfo::_height, nullptr},
    {"_sampleRate", "I", &TrackFormatClassInfo::_sampleRate, nullptr},
    {"_channelCount", "I", &TrackFormatClassInfo::_channelCount, nullptr},
    {"_protectionScheme", kStringSig, &TrackFormatClassInfo::_protectionScheme, nullptr},
    {"_editMediaTime", "J", &TrackFormatClassInfo::_editMediaTime, nullptr},
    {"_presentationDelay", "J", &TrackFormatClassInfo::_presentationDelay, nullptr},
    {"_movieTimescale", "J", &TrackFormatClassInfo::_movieTimescale, nullptr},
    {"_edits", "[Lcom/vexo/mediaformats/mp4/Edit;", &TrackFormatClassInfo::_edits, nullptr},
    {"_sampleEntries", "[Lcom/vexo/mediaformats/mp4/SampleEntry;", &TrackFormatClassInfo::_sampleEntries,
     nullptr},
    {"_sampleEntryIndex", "I", &TrackFormatClassInfo::_sampleEntryIndex, nullptr},
};

const JavaClassLayout<TrackFormatClassInfo> TrackFormatClassInfo::kLayout = {
    "com/vexo/mediaformats/mp4/TrackFormat", "TrackFormatClassInfo", kTrackFormatMembers};

using SE = SampleEntryClassInfo;
// Rows may be reordered freely, because lookup and publishing use the same index. What must stay
// together is the Java name and its pointer: if _displayX0 and _displayY0 swapped pointers, both
// would still resolve as ints and the values would silently land in the wrong Java fields.
const JavaMember<SE> kSampleEntryMembers[] = {
    {"_index", "I", &SE::_index, nullptr},
    {"_sampleEntry", kStringSig, &SE::_sampleEntry, nullptr},
    {"_codec", kStringSig, &SE::_codec, nullptr},
    {"_width", "I", &SE::_width, nullptr},
    {"_height", "I", &SE::_height, nullptr},
    {"_sampleRate", "I", &SE::_sampleRate, nullptr},
    {"_channelCount", "I", &SE::_channelCount, nullptr},
    {"_protectionScheme", kStringSig, &SE::_protectionScheme, nullptr},
    {"_codecData", "[B", &SE::_codecData, nullptr},
    {"_paspH", "J", &SE::_paspH, nullptr},
    {"_paspV", "J", &SE::_paspV, nullptr},
    {"_hasBitRate", "Z", &SE::_hasBitRate, nullptr},
    {"_bufferSize", "J", &SE::_bufferSize, nullptr},
    {"_maxBitrate", "J", &SE::_maxBitrate, nullptr},
    {"_avgBitrate", "J", &SE::_avgBitrate, nullptr},
    {"_colourType", kStringSig, &SE::_colourType, nullptr},
    {"_colourPrimaries", "I", &SE::_colourPrimaries, nullptr},
    {"_colourTransfer", "I", &SE::_colourTransfer, nullptr},
    {"_colourMatrix", "I", &SE::_colourMatrix, nullptr},
    {"_colourFullRange", "Z", &SE::_colourFullRange, nullptr},
    {"_iccProfile", "[B", &SE::_iccProfile, nullptr},
    {"_hasMasteringDisplay", "Z", &SE::_hasMasteringDisplay, nullptr},
    {"_displayX0", "I", &SE::_displayX0, nullptr},
    {"_displayY0", "I", &SE::_displayY0, nullptr},
    {"_displayX1", "I", &SE::_displayX1, nullptr},
    {"_displayY1", "I", &SE::_displayY1, nullptr},
    {"_displayX2", "I", &SE::_displayX2, nullptr},
    {"_displayY2", "I", &SE::_displayY2, nullptr},
    {"_whitePointX", "I", &SE::_whitePointX, nullptr},
    {"_whitePointY", "I", &SE::_whitePointY, nullptr},
    {"_maxLuminance", "J", &SE::_maxLuminance, nullptr},
    {"_minLuminance", "J", &SE::_minLuminance, nullptr},
    {"_hasContentLight", "Z", &SE::_hasContentLight, nullptr},
    {"_maxContentLightLevel", "I", &SE::_maxContentLightLevel, nullptr},
    {"_maxPicAverageLightLevel", "I", &SE::_maxPicAverageLightLevel, nullptr},
};

const JavaClassLayout<SE> SampleEntryClassInfo::kLayout = {"com/vexo/mediaformats/mp4/SampleEntry",
                                                           "SampleEntryClassInfo", kSampleEntryMembers};

// The body of Init exists only in this source file, so other files depend on these explicit
// instantiations. A new cache type needs its own line here, or calls to its Init fail at link
// time.
template class JavaClassCache<TrackClassInfo>;
template class JavaClassCache<FrameClassInfo>;
template class JavaClassCache<LongClassInfo>;
template class JavaClassCache<TreeMapClassInfo>;
template class JavaClassCache<ArrayListClassInfo>;
template class JavaClassCache<BoundsClassInfo>;
template class JavaClassCache<CMTDClassInfo>;
template class JavaClassCache<TRAKClassInfo>;
template class JavaClassCache<TRAFClassInfo>;
template class JavaClassCache<MOOFClassInfo>;
template class JavaClassCache<MOOVClassInfo>;
template class JavaClassCache<InfoClassInfo>;
// _mediaRate is a Java int while the two times are longs, so the three fields don't share one
// setter.
const JavaMember<EditClassInfo> kEditMembers[] = {
    {"_segmentDuration", "J", &EditClassInfo::_segmentDuration, nullptr},
    {"_mediaTime", "J", &EditClassInfo::_mediaTime, nullptr},
    {"_mediaRate", "I", &EditClassInfo::_mediaRate, nullptr},
};

const JavaClassLayout<EditClassInfo> EditClassInfo::kLayout = {"com/vexo/mediaformats/mp4/Edit",
                                                               "EditClassInfo", kEditMembers};

// Only the constructor is cached, so both strings have to be passed when the object is created;
// there are no field IDs here to set them later.
const JavaMember<DiagnosisClassInfo> kDiagnosisMembers[] = {
    {"<init>", "(Ljava/lang/String;Ljava/lang/String;)V", nullptr, &DiagnosisClassInfo::ctor}};

const JavaClassLayout<DiagnosisClassInfo> DiagnosisClassInfo::kLayout = {
    "com/vexo/mediaformats/mp4/Diagnosis", "DiagnosisClassInfo", kDiagnosisMembers};

template class JavaClassCache<TrackFormatClassInfo>;
template class JavaClassCache<DiagnosisClassInfo>;
template class JavaClassCache<EditClassInfo>;
template class JavaClassCache<SampleEntryClassInfo>;

// The shared instances, one for each cache type. They start without a class and become usable one
// by one as Init succeeds on them. Once published, the global class reference is not released by
// anything here, so it stays held while the library is in use.
TrackClassInfo trackClassInfo;
FrameClassInfo frameClassInfo;
LongClassInfo longClassInfo;
TreeMapClassInfo treeMapClassInfo;
ArrayListClassInfo arrayListClassInfo;
BoundsClassInfo boundsClassInfo;
CMTDClassInfo cmtdClassInfo;
TRAKClassInfo trakClassInfo;
TRAFClassInfo trafClassInfo;
MOOFClassInfo moofClassInfo;
MOOVClassInfo moovClassInfo;
InfoClassInfo infoClassInfo;
TrackFormatClassInfo trackFormatClassInfo;
EditClassInfo editClassInfo;
DiagnosisClassInfo diagnosisClassInfo;
SampleEntryClassInfo sampleEntryClassInfo;
