/*
 * Wraps JNI creation calls so that a failure comes back as null or false with no exception left
 * pending, which lets callers carry on with further JNI calls. AllocInstance reports through
 * CreationFailed, while the two string makers clear the exception without logging. SetBuiltField
 * accepts their result directly, since it treats null as a failed build.
 */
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

jstring NewJavaStringFromUtf8(JNIEnv* env, const std::string& bytes) {
    std::u16string units;
    units.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    for (size_t i = 0; i < n;) {
        const unsigned char lead = p[i];
        // Length 0 marks a byte that cannot start a sequence: a stray continuation byte, 0xC0,
        // 0xC1 or anything above 0xF4.
        size_t length = lead < 0x80                    ? 1
                        : lead >= 0xC2 && lead <= 0xDF ? 2
                        : lead >= 0xE0 && lead <= 0xEF ? 3
                        : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                       : 0;
        uint32_t c = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        // The second byte's range also rules out overlong forms, surrogates and values past U+10FFFF.
        const unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
        size_t taken = 1;
        for (; length > 1 && taken < length && i + taken < n; ++taken) {
            const unsigned char next = p[i + taken];
            if (next < (taken == 1 ? low : 0x80) || next > (taken == 1 ? high : 0xBF)) break;
            c = (c << 6) | (next & 0x3F);
        }
        if (length == 0 || taken < length) {
            units += u'\uFFFD';
            // Skips just the bytes that fitted, so the byte that broke the sequence is read again
            // as a lead: E2 82 41 gives one U+FFFD and then 'A'.
            i += length == 0 ? 1 : taken;
            continue;
        }
        i += length;
        if (c >= 0x10000) {
            // Values past U+FFFF need a surrogate pair: for U+1F600 the remainder is 0xF600, which
            // splits into 0x3D and 0x200 and gives D83D DE00.
            units += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            units += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            units += static_cast<char16_t>(c);
        }
    }
    jstring result =
        env->NewString(reinterpret_cast<const jchar*>(units.data()), static_cast<jsize>(units.size()));
    if (!env->ExceptionCheck()) return result;
    env->ExceptionClear();
    return nullptr;
}
