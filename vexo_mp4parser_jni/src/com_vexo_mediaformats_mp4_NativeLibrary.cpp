// Native methods of com.vexo.mediaformats.mp4.NativeLibrary: the library's process-wide settings.
#include <jni.h>

#include "common/workerpool.h"

extern "C" {

// Forwards thread-count calls from Java straight to the worker pool; the functions take no parser
// handle and keep no state of their own.
JNIEXPORT void JNICALL Java_com_vexo_mediaformats_mp4_NativeLibrary_setThreadsNative(JNIEnv*, jclass,
                                                                                     jint threads) {
    // Zero and negative counts both become 0 before the cast, because -1 converted to unsigned
    // would ask for 4294967295 threads.
    vexo::workerpool::SetThreads(threads > 0 ? static_cast<unsigned>(threads) : 0u);
}

JNIEXPORT jint JNICALL Java_com_vexo_mediaformats_mp4_NativeLibrary_threadsNative(JNIEnv*, jclass) {
    return static_cast<jint>(vexo::workerpool::Threads());
}

JNIEXPORT jint JNICALL Java_com_vexo_mediaformats_mp4_NativeLibrary_defaultThreadsNative(JNIEnv*, jclass) {
    return static_cast<jint>(vexo::workerpool::DefaultThreads());
}

}  // extern "C"
