#pragma once
// Copies tracks and frames of the index into the caller's Track and InternalFrame objects.
// Java learns only true/false or null; every exception is logged and cleared here.
#include <jni.h>

#include <cstdint>

#include "common/exports.h"
#include "vexo_mp4parser/src/mp4parser.h"

// Builds the InternalFrame array of a track in decode order, each frame pointing to the Track
// object. A track without frames (or unknown) leaves out null and succeeds. On failure out may
// hold a partly filled array, which the caller deletes.
extern "C" VEXO_EXPORT bool getFrames(JNIEnv* env, vexo::mp4parser::MP4Parser* parser, uint32_t trackId,
                                      jobjectArray& out, jobject track);

// The ready check of the track and frame exports; logs which class failed.
bool InitTrackClasses(JNIEnv* env);
bool InitFrameClass(JNIEnv* env);

bool ExportTrack(JNIEnv* env, vexo::mp4parser::MP4Parser* parser, uint32_t trackId, bool withFrames,
                 jobject track);
bool ExportFrames(JNIEnv* env, vexo::mp4parser::MP4Parser* parser, uint32_t trackId, jobject track);
bool ExportFrame(JNIEnv* env, const vexo::mp4parser::frame_t& frame, jobject track, jobject target);
// Live input: frames [from, from + count) of a track's list, or the frames a held fragment brought
// to a track, as InternalFrame[] pointing to track; null on failure or for an unknown fragment.
jobjectArray CreateFrameRange(JNIEnv* env, vexo::mp4parser::MP4Parser* parser, uint32_t trackId,
                              uint64_t from, uint64_t count, jobject track);
jobjectArray CreateFragmentFrames(JNIEnv* env, vexo::mp4parser::MP4Parser* parser, uint64_t fragment,
                                  uint32_t trackId, jobject track);
jintArray CreateTrackIds(JNIEnv* env, vexo::mp4parser::MP4Parser* parser);
// A new TrackFormat of the track, or null for a track the index does not hold (nothing logged) or
// when the object cannot be built (logged).
jobject CreateTrackFormat(JNIEnv* env, vexo::mp4parser::MP4Parser* parser, uint32_t trackId);

// The Java arrays of a track's frame table in columns, one per InternalFrame field, in that
// class's units: the flags and sizes keep their 32 bits in an int.
struct FrameColumnArrays {
    jlongArray dataOffset;
    jintArray dataLength;
    jlongArray dts;
    jlongArray cts;
    jintArray flags;
    jlongArray logicalDuration;
    jlongArray clockRate;
};

// The number of frames of the track, or -1 for an unknown track or when the arrays cannot be
// reached. When every array holds at least that many elements they are filled from the first,
// in decode order, in one pass; otherwise they are left alone and the caller asks again.
// The track's sample description indexes into indexes (when it holds every frame's): 0 when every
// frame names the first entry, else the frame count; -1 for an unknown track.
jint CopySampleDescriptionIndexes(JNIEnv* env, vexo::mp4parser::MP4Parser* parser, uint32_t trackId,
                                  jintArray indexes);
jint CopyFrameColumns(JNIEnv* env, vexo::mp4parser::MP4Parser* parser, uint32_t trackId,
                      const FrameColumnArrays& columns);
