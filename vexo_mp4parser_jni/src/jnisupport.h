#pragma once
// Small helpers shared by the entry points: local reference ownership and the
// "create, check for a pending exception, log, clear" step every object creation takes.
#include <jni.h>

#include <cstdint>
#include <string>

#include "common/exports.h"

// Appends the Java string's UTF-8 bytes (standard UTF-8, the bytes a file name holds) to out and
// returns out. A null or empty string appends nothing.
extern "C" VEXO_EXPORT std::string& jstringToString(JNIEnv* env, jstring text, std::string& out);

// Owns one local reference and deletes it when it goes out of scope, so a loop over many
// records holds only the references of the record being built.
class ScopedLocal {
  public:
    ScopedLocal(JNIEnv* env, jobject ref) : env_(env), ref_(ref) {}
    ~ScopedLocal() {
        if (ref_ != nullptr) env_->DeleteLocalRef(ref_);
    }
    ScopedLocal(const ScopedLocal&) = delete;
    ScopedLocal& operator=(const ScopedLocal&) = delete;

    jobject Get() const { return ref_; }
    explicit operator bool() const { return ref_ != nullptr; }
    // Hands the reference to the caller, who becomes responsible for it.
    jobject Release() {
        jobject ref = ref_;
        ref_ = nullptr;
        return ref;
    }

  private:
    JNIEnv* env_;
    jobject ref_;
};

// True when the last creation failed: a pending exception or a null result. Logs
// "Exception occurred while instantiating a java <what>" at level 6 and clears the exception.
bool CreationFailed(JNIEnv* env, jobject created, const char* what);

// An instance of a cached class made without running a constructor, or null after
// CreationFailed has reported it. A cache that is not ready gives null as well.
jobject AllocInstance(JNIEnv* env, jclass clazz, const char* what);

// Sets an object field to a freshly built local reference and deletes that reference.
// A null value (its builder failed) sets nothing and returns false.
bool SetBuiltField(JNIEnv* env, jobject target, jfieldID field, jobject value);

// A new Java string, or null with no exception left pending when it cannot be made.
jstring NewJavaString(JNIEnv* env, const char* text);

// The same from any bytes read as standard UTF-8 (a log line may hold a file name's bytes): every
// sequence that is not valid UTF-8 becomes U+FFFD, as Java's own decoder makes it.
jstring NewJavaStringFromUtf8(JNIEnv* env, const std::string& bytes);

// Java sees u32 values stored in int fields with their bits unchanged.
inline jint ToJavaInt(uint64_t value) {
    return static_cast<jint>(static_cast<uint32_t>(value));
}
inline jlong ToJavaLong(uint64_t value) {
    return static_cast<jlong>(value);
}

// Largest length a Java array can be asked for.
constexpr uint64_t kMaxJavaArrayLength = 0x7FFFFFFF;
