// Native method of com.vexo.mediaformats.mp4.Diagnosis: the library's diagnosis of a refused input,
// so the Java exception and the CLI say the same of it.
#include <jni.h>

#include <memory>
#include <string>

#include "common/logging.h"
#include "datasource.h"
#include "javaclasscache.h"
#include "jnisupport.h"
#include "vexo_mp4parser/src/diagnosis.h"

using vexo::mp4parser::diagnosis_t;
using vexo::mp4parser::InputProblem;

namespace {

// The input as the Java side holds it: a file by path, a range of an array, a direct buffer (the
// library's copy of a chunked feed), or nothing at all (an input of no bytes).
diagnosis_t DiagnoseJavaInput(JNIEnv* env, ErrorCode code, const vexo::mp4parser::InputRules& rules,
                              jstring path, jbyteArray array, jint base, jint size, jobject buffer) {
    if (path != nullptr) {
        std::string file;
        jstringToString(env, path, file);
        ErrorCode err = 0;
        std::unique_ptr<DataSource> source(CreateFileSource(file.c_str(), &err));
        return source ? vexo::mp4parser::DiagnoseInput(code, *source, rules) : diagnosis_t();
    }
    if (array != nullptr) {
        // A region at a time: a few bytes per box, with no hold on the array between reads.
        const vexo::mp4parser::InputReader read = [&](uint64_t offset, uint64_t length,
                                                      uint8_t* destination) {
            env->GetByteArrayRegion(array, base + static_cast<jint>(offset), static_cast<jint>(length),
                                    reinterpret_cast<jbyte*>(destination));
            if (!env->ExceptionCheck()) return true;
            env->ExceptionClear();
            return false;
        };
        return size < 0 || base < 0 || env->GetArrayLength(array) - base < size
                   ? diagnosis_t()
                   : vexo::mp4parser::DiagnoseInput(code, static_cast<uint64_t>(size), read, rules);
    }
    const uint8_t* data =
        buffer == nullptr ? nullptr : static_cast<const uint8_t*>(env->GetDirectBufferAddress(buffer));
    const jlong capacity = data == nullptr ? 0 : env->GetDirectBufferCapacity(buffer);
    if (buffer != nullptr && (data == nullptr || capacity < 0)) return diagnosis_t();
    std::unique_ptr<DataSource> source(CreateConstMemorySource(data, static_cast<uint64_t>(capacity)));
    return vexo::mp4parser::DiagnoseInput(code, *source, rules);
}

}  // namespace

extern "C" {

// A Diagnosis, or null when the input shows nothing beyond the code (or cannot be read).
JNIEXPORT jobject JNICALL Java_com_vexo_mediaformats_mp4_Diagnosis_diagnose(JNIEnv* env, jclass, jint code,
                                                                            jint rules, jstring path,
                                                                            jbyteArray array, jint base,
                                                                            jint size, jobject buffer) {
    const vexo::mp4parser::InputRules* inputRules = vexo::mp4parser::FindRules(static_cast<uint32_t>(rules));
    if (inputRules == nullptr) return nullptr;
    const diagnosis_t found =
        DiagnoseJavaInput(env, static_cast<ErrorCode>(code), *inputRules, path, array, base, size, buffer);
    if (found.problem == InputProblem::None) return nullptr;
    if (!diagnosisClassInfo.Init(env)) {
        FATAL("Unable to initialize `com/vexo/mediaformats/mp4/Diagnosis` class info");
        return nullptr;
    }
    ScopedLocal reason(env, NewJavaString(env, vexo::mp4parser::InputProblemName(found.problem)));
    ScopedLocal detail(env, NewJavaStringFromUtf8(env, found.detail));
    if (!reason || !detail) return nullptr;
    jobject created =
        env->NewObject(diagnosisClassInfo.Class(), diagnosisClassInfo.ctor, reason.Get(), detail.Get());
    return CreationFailed(env, created, "Diagnosis") ? nullptr : created;
}

}  // extern "C"
