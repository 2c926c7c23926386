// Native methods of com.vexo.mediaformats.mp4.Utils and KeptMemory, and the JNI binding's error module.
#include <jni.h>

#include "common/errors.h"
#include "common/keptmemory.h"
#include "jnierrors.h"
#include "jnisupport.h"

namespace {

// Position is the key: DescribeJniError passes this table on together with the local code, so the
// order of the texts must follow the numbering of the JNI codes.
const char* const kJniErrorTexts[] = {
    "OK",
    "JNI error encountered on java side",
    "JNI invalid function parameters",
    "unknown",
};

const char* DescribeJniError(uint16_t localCode) {
    return DescribeFromTable(kJniErrorTexts, localCode);
}

ErrorModuleHandle jniModuleHandle;
// Namespace-scope objects of one source file are built in declaration order, so the handle above
// exists before this registration takes it. Swapping the two lines would hand over an object that
// is not yet constructed.
const ErrorModuleRegistration jniModuleRegistration(jniModuleHandle, ERROR_MODULE_JNI, DescribeJniError);

}  // namespace

extern "C" {

JNIEXPORT jstring JNICALL Java_com_vexo_mediaformats_mp4_Utils_getErrorDescription(JNIEnv* env, jobject,
                                                                                   jint code) {
    return NewJavaString(env, GetErrorDescription(static_cast<ErrorCode>(code)));
}

JNIEXPORT jlong JNICALL Java_com_vexo_mediaformats_mp4_Utils_getGenericJavaErrorCode(JNIEnv*, jobject) {
    // Sign-extended, so its low 32 bits compare equal to the int codes of the Parser natives.
    return static_cast<jint>(RAISE(JniError(JNI_ERR_JAVA_SIDE)));
}

JNIEXPORT void JNICALL Java_com_vexo_mediaformats_mp4_KeptMemory_setCap(JNIEnv*, jclass, jlong bytes) {
    // A negative cap counts as 0. Without the clamp the cast would wrap, and -1 would become 2^64
    // - 1, a practically unlimited cap instead of the smallest one.
    vexo::keptmemory::SetCap(bytes < 0 ? 0 : static_cast<uint64_t>(bytes));
}

JNIEXPORT jlong JNICALL Java_com_vexo_mediaformats_mp4_KeptMemory_cap(JNIEnv*, jclass) {
    return static_cast<jlong>(vexo::keptmemory::Cap());
}

JNIEXPORT jlong JNICALL Java_com_vexo_mediaformats_mp4_KeptMemory_kept(JNIEnv*, jclass) {
    return static_cast<jlong>(vexo::keptmemory::KeptBytes());
}

JNIEXPORT void JNICALL Java_com_vexo_mediaformats_mp4_KeptMemory_freeAll(JNIEnv*, jclass) {
    vexo::keptmemory::FreeAll();
}

}  // extern "C"
