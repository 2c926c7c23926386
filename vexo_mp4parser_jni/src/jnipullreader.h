#pragma once
// A PullReader over a Java reader (com.vexo.mediaformats.mp4.PullInput): the library's reads call
// back into the virtual machine, on the feeding thread or on the pull source's read threads.
#include <jni.h>

#include "vexo_mp4parser/src/mp4parser.h"

namespace jnipull {

// Feeds the parser of `handle` through `input` (a PullInput), which the parser may read until its
// next pull feed or its release (Forget).
ErrorCode Feed(JNIEnv* env, jlong handle, vexo::mp4parser::MP4Parser& parser, jobject input);

// Drops the reader of a freed parser's handle; call after the parser is destroyed.
void Forget(JNIEnv* env, jlong handle);

}  // namespace jnipull
