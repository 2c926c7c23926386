#pragma once
// Copies the parser's info records into objects of the application's info classes. Every
// builder returns a new local reference, or null after logging and clearing any exception.
// The builders expect the info class caches to be ready (InitInfoClasses).
#include <jni.h>

#include <cstdint>

#include "common/exports.h"
#include "vexo_mp4parser/src/mp4records.h"

extern "C" {
VEXO_EXPORT jobject CreateBounds(JNIEnv* env, const vexo::mp4parser::bounds_t& bounds);
VEXO_EXPORT jobject CreateCMTD(JNIEnv* env, const vexo::mp4parser::info_cmtd_t& cmtd);
VEXO_EXPORT jobject CreateLong(JNIEnv* env, uint64_t value);
VEXO_EXPORT jobject CreateTRAK(JNIEnv* env, const vexo::mp4parser::info_trak_t& trak);
VEXO_EXPORT jobject CreateMOOV(JNIEnv* env, const vexo::mp4parser::info_moov_t& moov);
VEXO_EXPORT jobject CreateTRAF(JNIEnv* env, const vexo::mp4parser::info_traf_t& traf);
VEXO_EXPORT jobject CreateMOOF(JNIEnv* env, const vexo::mp4parser::info_moof_t& moof);
}

// Makes the ten caches of the info export ready, in their fixed order; false at the first failure.
bool InitInfoClasses(JNIEnv* env);

// The whole Info object, or null.
jobject CreateInfo(JNIEnv* env, const vexo::mp4parser::info_t& info);
