/*
 * Turns the parser's nested C++ records into a matching tree of Java objects, from the offset and
 * size pairs at the leaves up to the one object handed to the caller. CreateInfo starts the walk;
 * a builder allocates its object through the class caches, has the builders of its parts fill it,
 * and passes it up to be stored in its parent's field or collection. A failure travels up as false
 * or null, so the caller gets a complete tree or nothing. InitInfoClasses has to succeed first,
 * because the classes and member IDs come from those caches.
 */
#include "infoexport.h"

#include <algorithm>
#include <map>

#include "common/logging.h"
#include "javaclasscache.h"
#include "jnisupport.h"

using vexo::mp4parser::bounds_t;
using vexo::mp4parser::info_cmtd_t;
using vexo::mp4parser::info_moof_t;
using vexo::mp4parser::info_moov_t;
using vexo::mp4parser::info_t;
using vexo::mp4parser::info_traf_t;
using vexo::mp4parser::info_trak_t;

namespace {

bool SetBounds(JNIEnv* env, jobject target, jfieldID field, const bounds_t& bounds) {
    return SetBuiltField(env, target, field, CreateBounds(env, bounds));
}

bool SetCMTD(JNIEnv* env, jobject target, jfieldID field, const info_cmtd_t& cmtd) {
    return SetBuiltField(env, target, field, CreateCMTD(env, cmtd));
}

// Logs, describes and clears an exception raised by storing into a Java collection.
bool StoreFailed(JNIEnv* env, const char* collection) {
    if (!env->ExceptionCheck()) return false;
    env->ExceptionDescribe();
    FATAL("Exception occurred while storing an element inside the %s", collection);
    // Most JNI functions must not be called while an exception is pending, so it goes before the
    // caller continues. Java therefore does not see it thrown; the failure is passed on only
    // through the true returned here.
    env->ExceptionClear();
    return true;
}

// Puts one Long key and its built value into the map. A value whose builder failed fails the
// whole map: a null entry would tell Java the track exists but has no description.
template <typename Record>
bool PutEntry(JNIEnv* env, jobject map, uint32_t key, const Record& record,
              jobject (*build)(JNIEnv*, const Record&)) {
    // The uint32_t key widens to uint64_t without a sign, so track ID 4294967295 does not become
    // -1 as a Java key.
    ScopedLocal javaKey(env, CreateLong(env, key));
    if (!javaKey) return false;
    ScopedLocal value(env, build(env, record));
    if (!value) return false;
    // TreeMap.put returns the value it replaced as a local reference. Keys from a std::map are
    // unique, so null is expected, but the guard holds the result like the key and value, so that
    // a long map does not pile up local references.
    ScopedLocal previous(env, env->CallObjectMethod(map, treeMapClassInfo.put, javaKey.Get(), value.Get()));
    return !StoreFailed(env, "map");
}

// A TreeMap of Long track ID to the built record, in ascending track ID, set on the target.
template <typename Record>
bool SetTrackMap(JNIEnv* env, jobject target, jfieldID field, const std::map<uint32_t, Record>& records,
                 jobject (*build)(JNIEnv*, const Record&)) {
    ScopedLocal map(env, AllocInstance(env, treeMapClassInfo.Class(), "TreeMap"));
    if (!map) return false;
    for (const auto& entry : records) {
        if (!PutEntry(env, map.Get(), entry.first, entry.second, build)) return false;
    }
    // The target gets the map only once all entries are in. An empty source still sets an empty
    // TreeMap, not null.
    return SetBuiltField(env, target, field, map.Release());
}

jobject CreateMOOFList(JNIEnv* env, const std::vector<info_moof_t>& moofs) {
    // Only the initial capacity is limited, not the number of elements: three records give a
    // capacity of 3, and the list can still grow. The limit comes before the cast, because a huge
    // size could turn negative as a jint, and ArrayList's constructor throws on a negative
    // capacity.
    const jint capacity = static_cast<jint>(std::min<size_t>(moofs.size(), kMaxJavaArrayLength));
    jclass clazz = arrayListClassInfo.Class();
    jobject created = clazz != nullptr ? env->NewObject(clazz, arrayListClassInfo.ctor, capacity) : nullptr;
    ScopedLocal list(env, CreationFailed(env, created, "MOOF[]") ? nullptr : created);
    if (!list) return nullptr;
    for (const info_moof_t& moof : moofs) {
        ScopedLocal element(env, CreateMOOF(env, moof));
        if (!element) return nullptr;
        // The result is ignored because ArrayList.add returns true whenever it returns normally; a
        // failure shows only as an exception.
        env->CallBooleanMethod(list.Get(), arrayListClassInfo.add, element.Get());
        if (StoreFailed(env, "array")) return nullptr;
    }
    return list.Release();
}

}  // namespace

// A plain reference is enough here, since no step after the allocation has a failure path that
// would have to drop the object.
jobject CreateBounds(JNIEnv* env, const bounds_t& bounds) {
    jobject object = AllocInstance(env, boundsClassInfo.Class(), "Bounds");
    if (object == nullptr) return nullptr;
    env->SetLongField(object, boundsClassInfo._offset, ToJavaLong(bounds.offset));
    env->SetLongField(object, boundsClassInfo._size, ToJavaLong(bounds.size));
    return object;
}

jobject CreateCMTD(JNIEnv* env, const info_cmtd_t& cmtd) {
    ScopedLocal object(env, AllocInstance(env, cmtdClassInfo.Class(), "CMTD"));
    if (!object) return nullptr;
    // The && chain stops at the first field that cannot be built, and the guard then drops the
    // half-filled object instead of releasing it to the caller.
    const bool built = SetBounds(env, object.Get(), cmtdClassInfo._creation, cmtd.creation) &&
                       SetBounds(env, object.Get(), cmtdClassInfo._modification, cmtd.modification) &&
                       SetBounds(env, object.Get(), cmtdClassInfo._timescale, cmtd.timescale) &&
                       SetBounds(env, object.Get(), cmtdClassInfo._duration, cmtd.duration);
    return built ? object.Release() : nullptr;
}

jobject CreateLong(JNIEnv* env, uint64_t value) {
    jclass clazz = longClassInfo.Class();
    jobject created =
        clazz != nullptr ? env->NewObject(clazz, longClassInfo.ctor, ToJavaLong(value)) : nullptr;
    return CreationFailed(env, created, "Long") ? nullptr : created;
}

jobject CreateTRAK(JNIEnv* env, const info_trak_t& trak) {
    ScopedLocal object(env, AllocInstance(env, trakClassInfo.Class(), "TRAK"));
    if (!object) return nullptr;
    env->SetLongField(object.Get(), trakClassInfo._trackID, ToJavaLong(trak.trackID));
    const bool built = SetCMTD(env, object.Get(), trakClassInfo._mdhd, trak.mdhd) &&
                       SetCMTD(env, object.Get(), trakClassInfo._tkhd, trak.tkhd);
    return built ? object.Release() : nullptr;
}

jobject CreateMOOV(JNIEnv* env, const info_moov_t& moov) {
    ScopedLocal object(env, AllocInstance(env, moovClassInfo.Class(), "MoovInfo"));
    if (!object) return nullptr;
    // Tracks 1 and 2 become a TreeMap with the Long keys 1 and 2, holding what CreateTRAK built
    // for them; one failed track fails the whole object.
    const bool built = SetCMTD(env, object.Get(), moovClassInfo._mvhd, moov.mvhd) &&
                       SetTrackMap(env, object.Get(), moovClassInfo._tracks, moov.tracks, CreateTRAK);
    return built ? object.Release() : nullptr;
}

jobject CreateTRAF(JNIEnv* env, const info_traf_t& traf) {
    ScopedLocal object(env, AllocInstance(env, trafClassInfo.Class(), "TRAF"));
    if (!object) return nullptr;
    env->SetLongField(object.Get(), trafClassInfo._trackID, ToJavaLong(traf.trackID));
    if (!SetBounds(env, object.Get(), trafClassInfo._tfdt_baseMediaDecodeTime,
                   traf.tfdt_baseMediaDecodeTime)) {
        return nullptr;
    }
    env->SetLongField(object.Get(), trafClassInfo._duration, ToJavaLong(traf.duration));
    return object.Release();
}

jobject CreateMOOF(JNIEnv* env, const info_moof_t& moof) {
    ScopedLocal object(env, AllocInstance(env, moofClassInfo.Class(), "MOOF"));
    if (!object) return nullptr;
    const bool built =
        SetBounds(env, object.Get(), moofClassInfo._mfhd_sequence_number, moof.mfhd_sequence_number) &&
        SetTrackMap(env, object.Get(), moofClassInfo._trafs, moof.trafs, CreateTRAF);
    return built ? object.Release() : nullptr;
}

bool InitInfoClasses(JNIEnv* env) {
    // Caches that were ready before a failure stay ready and return true at once next time, so a
    // repeated call in effect resumes at the one that failed.
    return boundsClassInfo.Init(env) && cmtdClassInfo.Init(env) && trakClassInfo.Init(env) &&
           moovClassInfo.Init(env) && infoClassInfo.Init(env) && treeMapClassInfo.Init(env) &&
           longClassInfo.Init(env) && moofClassInfo.Init(env) && trafClassInfo.Init(env) &&
           arrayListClassInfo.Init(env);
}

jobject CreateInfo(JNIEnv* env, const info_t& info) {
    ScopedLocal object(env, AllocInstance(env, infoClassInfo.Class(), "Info"));
    if (!object) return nullptr;
    const bool built =
        SetBuiltField(env, object.Get(), infoClassInfo._moov, CreateMOOV(env, info.moov)) &&
        SetBuiltField(env, object.Get(), infoClassInfo._moofs, CreateMOOFList(env, info.moofs)) &&
        SetBounds(env, object.Get(), infoClassInfo._header, info.header) &&
        SetBounds(env, object.Get(), infoClassInfo._payload, info.payload);
    return built ? object.Release() : nullptr;
}
