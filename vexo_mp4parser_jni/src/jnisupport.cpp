#include "jnisupport.h"

#include "common/logging.h"

bool CreationFailed(JNIEnv* env, jobject created, const char* what) {
    if (created != nullptr && !env->ExceptionCheck()) return false;
    FINEST("Exception occurred while instantiating a java %s", what);
    env->ExceptionClear();
    if (created != nullptr) env->DeleteLocalRef(created);
    return true;
}

jobject AllocInstance(JNIEnv* env, jclass clazz, const char* what) {
    jobject created = clazz != nullptr ? env->AllocObject(clazz) : nullptr;
    return CreationFailed(env, created, what) ? nullptr : created;
}

bool SetBuiltField(JNIEnv* env, jobject target, jfieldID field, jobject value) {
    if (value == nullptr) return false;
    env->SetObjectField(target, field, value);
    env->DeleteLocalRef(value);
    return true;
}

jstring NewJavaString(JNIEnv* env, const char* text) {
    jstring result = env->NewStringUTF(text);
    if (!env->ExceptionCheck()) return result;
    env->ExceptionClear();
    return nullptr;
}
