/*
 * Starts a virtual machine through a global test environment and gives the tests a fixture that
 * owns local references, parser handles and captured output. The environment fills TestVm() and
 * TestEnv() before a fixture is constructed, and JniTest copies the JNIEnv from there. A test
 * obtains a handle from NewParser or ParsedFixture, wraps a native in Native(), then examines the
 * result with the field and collection helpers and the printed text with Logged(). Each Native()
 * call replaces the captured text, so Logged() has to be read before the next one. TearDown frees
 * the registered parsers before it pops the frame.
 */
#pragma once
// Runs the JNI library's natives inside a real virtual machine created for the test process
// (-Xcheck:jni), with the Java classes of one class set on its class path. Each native call is
// made the way the virtual machine makes it: in a fresh local frame of the default capacity,
// with standard output captured, so the library's log lines and the checker's warnings can be
// compared.
#include <gtest/gtest.h>
#include <jni.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

extern "C" {
// Appends to out and returns a reference to that same string; existing content is kept.
std::string& jstringToString(JNIEnv* env, jstring text, std::string& out);
jint JNI_OnLoad(JavaVM* vm, void* reserved);
jlong Java_com_vexo_mediaformats_mp4_Parser_MP4ParserInit(JNIEnv*, jobject);
void Java_com_vexo_mediaformats_mp4_Parser_MP4ParserFree(JNIEnv*, jobject, jlong);
jint Java_com_vexo_mediaformats_mp4_Parser_FeedFile(JNIEnv*, jobject, jlong, jstring);
// Chunked input starts with this call, continues with FeedDataChunk and finishes with FeedDataEnd.
// FeedCompleteData takes a whole input in one call instead.
void Java_com_vexo_mediaformats_mp4_Parser_FeedDataBegin(JNIEnv*, jobject, jlong);
jint Java_com_vexo_mediaformats_mp4_Parser_FeedDataChunk(JNIEnv*, jobject, jlong, jbyteArray, jint, jint);
jint Java_com_vexo_mediaformats_mp4_Parser_FeedDataEnd(JNIEnv*, jobject, jlong);
jint Java_com_vexo_mediaformats_mp4_Parser_FeedCompleteData(JNIEnv*, jobject, jlong, jbyteArray, jint, jint);
jobject Java_com_vexo_mediaformats_mp4_Parser_GetJNIBuffer(JNIEnv*, jobject, jlong);
jobject Java_com_vexo_mediaformats_mp4_Parser_GetInfo(JNIEnv*, jobject, jlong);
jintArray Java_com_vexo_mediaformats_mp4_Parser_GetTrackIds(JNIEnv*, jobject, jlong);
jboolean Java_com_vexo_mediaformats_mp4_Parser_GetTrack(JNIEnv*, jobject, jlong, jint, jboolean, jobject);
jboolean Java_com_vexo_mediaformats_mp4_Parser_GetFrames(JNIEnv*, jobject, jlong, jint, jobject);
// The last two objects are the Track to link to and then the InternalFrame to fill.
jboolean Java_com_vexo_mediaformats_mp4_Parser_GetFrame(JNIEnv*, jobject, jlong, jint, jint, jobject,
                                                        jobject);
void Java_com_vexo_mediaformats_mp4_Parser_activateInternalLogging(JNIEnv*, jobject, jboolean);
jint Java_com_vexo_mediaformats_mp4_Parser_SetInputRules(JNIEnv*, jobject, jlong, jint);
jlong Java_com_vexo_mediaformats_mp4_Parser_GetIncompleteTailSize(JNIEnv*, jobject, jlong);
jstring Java_com_vexo_mediaformats_mp4_Parser_version(JNIEnv*, jobject, jboolean);
jstring Java_com_vexo_mediaformats_mp4_Utils_getErrorDescription(JNIEnv*, jobject, jint);
jlong Java_com_vexo_mediaformats_mp4_Utils_getGenericJavaErrorCode(JNIEnv*, jobject);
}

// The static local of an inline function is shared by the translation units of the program, and
// the returned reference lets SetUp store into it.
inline JavaVM*& TestVm() {
    static JavaVM* vm = nullptr;
    return vm;
}

// A JNIEnv belongs to one thread, here the one that created the virtual machine. Another thread
// has to attach itself and use the pointer it receives.
inline JNIEnv*& TestEnv() {
    static JNIEnv* env = nullptr;
    return env;
}

// One virtual machine per process, created before the first test and never destroyed.
class JvmEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        // The options hold bare pointers into these two strings, so both must stay alive and
        // unmodified until JNI_CreateJavaVM returns.
        std::string classPath = std::string("-Djava.class.path=") + VEXO_JNI_CLASSPATH;
        std::string checkJni = "-Xcheck:jni";
        JavaVMOption options[2];
        options[0].optionString = &classPath[0];
        options[1].optionString = &checkJni[0];
        JavaVMInitArgs args;
        args.version = JNI_VERSION_1_8;
        args.nOptions = 2;
        args.options = options;
        // An option the virtual machine does not know makes creation fail instead of silently
        // running without the JNI checks.
        args.ignoreUnrecognized = JNI_FALSE;
        void* env = nullptr;
        ASSERT_EQ(JNI_CreateJavaVM(&TestVm(), &env, &args), JNI_OK);
        TestEnv() = static_cast<JNIEnv*>(env);
        // The library is linked into the test program rather than loaded by Java, so its load hook
        // has to be called by hand, before any native runs.
        ASSERT_EQ(JNI_OnLoad(TestVm(), nullptr), JNI_VERSION_1_2);
    }
};

// Being an inline variable, it is initialized once even when several test files include this
// header, so the environment is registered once. GoogleTest takes ownership of the object.
inline ::testing::Environment* const jvmEnvironment = ::testing::AddGlobalTestEnvironment(new JvmEnvironment);

struct LogLine {
    int level;  // from the colour of the line, -1 for text that is not a library log line
    std::string text;
    bool operator==(const LogLine& other) const { return level == other.level && text == other.text; }
};

// GoogleTest uses this to print a readable line when a comparison of logs fails.
inline std::ostream& operator<<(std::ostream& out, const LogLine& line) {
    return out << "(" << line.level << ") " << line.text;
}

// Splits captured standard output into the console appender's coloured lines.
inline std::vector<LogLine> ParseLogLines(const std::string& output) {
    // Pairs the escape sequence that opens a line with its level. For example, "\x1b[01;31m:0 A
    // null path was passed\x1b[22;37m" becomes {0, "A null path was passed"}.
    static const std::pair<const char*, int> kColours[] = {{"\x1b[01;31m", 0}, {"\x1b[22;31m", 1},
                                                           {"\x1b[01;33m", 2}, {"\x1b[22;36m", 3},
                                                           {"\x1b[01;37m", 4}, {"\x1b[22;37m", 6}};
    const std::string prefix = ":0 ";
    const std::string suffix = "\x1b[22;37m";
    std::vector<LogLine> lines;
    std::istringstream stream(output);
    for (std::string line; std::getline(stream, line);) {
        // Text that matches no colour keeps level -1 and its full content, so unexpected output
        // makes a log comparison fail instead of vanishing.
        LogLine parsed{-1, line};
        for (const auto& colour : kColours) {
            const std::string start = std::string(colour.first) + prefix;
            // rfind with position 0 tests for a prefix. The size check keeps the unsigned
            // subtraction below from wrapping on a line too short to hold both prefix and suffix.
            if (line.rfind(start, 0) != 0 || line.size() < start.size() + suffix.size()) continue;
            parsed = {colour.second, line.substr(start.size(), line.size() - start.size() - suffix.size())};
            break;
        }
        lines.push_back(parsed);
    }
    return lines;
}

// Stream buffer iterators copy the bytes as they are, without skipping whitespace as formatted
// reads would.
inline std::vector<uint8_t> ReadFixture(const std::string& name) {
    std::ifstream file(std::string(VEXO_TEST_DATA_DIR) + "/" + name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

class JniTest : public ::testing::Test {
  protected:
    // Fixtures are constructed after the global environment's SetUp, so the pointer is already set
    // here.
    JNIEnv* env = TestEnv();

    // The test's own references live in one frame that is large enough for any test.
    void SetUp() override { ASSERT_EQ(env->PushLocalFrame(4096), 0); }
    // A derived class that overrides SetUp must call this class's version, or the pop here would
    // have no matching push.
    void TearDown() override {
        for (jlong handle : handles_)
            Java_com_vexo_mediaformats_mp4_Parser_MP4ParserFree(env, nullptr, handle);
        env->PopLocalFrame(nullptr);
    }

    // Calls a native as the virtual machine would; a returned object survives the call's frame.
    template <typename Call>
    auto Native(Call&& call) {
        // 16 is the number of local references a native is guaranteed by default; a native needing
        // more has to ask for it, or the checker complains.
        EXPECT_EQ(env->PushLocalFrame(16), 0);
        // Logging is on only for the call, so the fixtures' parses stay quiet.
        Java_com_vexo_mediaformats_mp4_Parser_activateInternalLogging(env, nullptr, JNI_TRUE);
        ::testing::internal::CaptureStdout();
        // The result is stored by value, so a native returning void cannot be passed to Native();
        // tests call those directly.
        auto result = call();
        output_ = ::testing::internal::GetCapturedStdout();
        Java_com_vexo_mediaformats_mp4_Parser_activateInternalLogging(env, nullptr, JNI_FALSE);
        // The checker reports misuse, and local references beyond the frame's capacity, here.
        EXPECT_EQ(output_.find("WARNING"), std::string::npos) << output_;
        EXPECT_FALSE(env->ExceptionCheck()) << "a Java exception was left pending";
        // Cleared after being recorded, because the JNI calls that follow must not run with a
        // pending exception.
        env->ExceptionClear();
        // Reference types such as jstring and jintArray convert to jobject, while jint, jlong and
        // jboolean do not. Popping the frame invalidates the old reference, so PopLocalFrame hands
        // back a new one valid in the test's frame.
        if constexpr (std::is_convertible_v<decltype(result), jobject>) {
            return static_cast<decltype(result)>(env->PopLocalFrame(result));
        } else {
            env->PopLocalFrame(nullptr);
            return result;
        }
    }

    // What the last native call printed: library log lines and anything the checker warned.
    std::vector<LogLine> Logged() const { return ParseLogLines(output_); }
    // The raw text, useful as a failure message beside the parsed lines.
    const std::string& Output() const { return output_; }

    // The handle is registered for TearDown, so a test must not free it itself.
    jlong NewParser() {
        jlong handle = Java_com_vexo_mediaformats_mp4_Parser_MP4ParserInit(env, nullptr);
        EXPECT_NE(handle, 0);
        handles_.push_back(handle);
        return handle;
    }

    jbyteArray JavaBytes(const std::vector<uint8_t>& bytes) {
        jbyteArray array = env->NewByteArray(static_cast<jsize>(bytes.size()));
        env->SetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()),
                                reinterpret_cast<const jbyte*>(bytes.data()));
        return array;
    }

    // A parser that has parsed the whole fixture from memory.
    jlong ParsedFixture(const std::string& name) {
        // The natives are called directly here, with logging off and without capture, so a
        // following Logged() does not include this parse.
        jlong handle = NewParser();
        const std::vector<uint8_t> bytes = ReadFixture(name);
        jbyteArray array = JavaBytes(bytes);
        EXPECT_EQ(Java_com_vexo_mediaformats_mp4_Parser_FeedCompleteData(env, nullptr, handle, array, 0,
                                                                         static_cast<jint>(bytes.size())),
                  0)
            << name;
        env->DeleteLocalRef(array);
        return handle;
    }

    // AllocObject runs no constructor: numeric fields start at 0 and references at null, whatever
    // the Java class would set.
    jobject NewObject(const char* className) {
        jclass clazz = env->FindClass(className);
        jobject object = env->AllocObject(clazz);
        env->DeleteLocalRef(clazz);
        return object;
    }

    // The signature must match the declared type exactly; "J" does not find an int field. A failed
    // lookup leaves a Java exception pending.
    jfieldID Field(jobject object, const char* name, const char* signature) {
        jclass clazz = env->GetObjectClass(object);
        jfieldID field = env->GetFieldID(clazz, name, signature);
        env->DeleteLocalRef(clazz);
        return field;
    }

    jlong LongField(jobject object, const char* name) {
        return env->GetLongField(object, Field(object, name, "J"));
    }
    jint IntField(jobject object, const char* name) {
        return env->GetIntField(object, Field(object, name, "I"));
    }
    jobject ObjectField(jobject object, const char* name, const char* signature) {
        return env->GetObjectField(object, Field(object, name, signature));
    }

    // The virtual machine reads as many arguments as the signature names, so the default null is
    // ignored for methods such as keySet().
    jobject CallObject(jobject target, const char* name, const char* signature, jobject argument = nullptr) {
        jclass clazz = env->GetObjectClass(target);
        jmethodID method = env->GetMethodID(clazz, name, signature);
        env->DeleteLocalRef(clazz);
        jobject result = env->CallObjectMethod(target, method, argument);
        EXPECT_FALSE(env->ExceptionCheck()) << name;
        return result;
    }

    // The method is looked up on the object's runtime class, so this serves both ArrayList and
    // TreeMap.
    jint Size(jobject collection) {
        jclass clazz = env->GetObjectClass(collection);
        jint size = env->CallIntMethod(collection, env->GetMethodID(clazz, "size", "()I"));
        EXPECT_FALSE(env->ExceptionCheck());
        env->DeleteLocalRef(clazz);
        return size;
    }

    jobject ListGet(jobject list, jint index) {
        jclass clazz = env->GetObjectClass(list);
        jobject element =
            env->CallObjectMethod(list, env->GetMethodID(clazz, "get", "(I)Ljava/lang/Object;"), index);
        EXPECT_FALSE(env->ExceptionCheck());
        env->DeleteLocalRef(clazz);
        return element;
    }

    // The keys of a TreeMap<Long, ?> in its iteration order.
    std::vector<jlong> MapKeys(jobject map) {
        jobject keys = CallObject(map, "keySet", "()Ljava/util/Set;");
        // toArray copies the keys in iteration order, which lets the loop index them and drop each
        // element's reference as it goes.
        jobjectArray array = static_cast<jobjectArray>(CallObject(keys, "toArray", "()[Ljava/lang/Object;"));
        std::vector<jlong> result;
        jclass longClass = env->FindClass("java/lang/Long");
        jmethodID longValue = env->GetMethodID(longClass, "longValue", "()J");
        for (jsize i = 0; i < env->GetArrayLength(array); ++i) {
            jobject key = env->GetObjectArrayElement(array, i);
            result.push_back(env->CallLongMethod(key, longValue));
            EXPECT_FALSE(env->ExceptionCheck());
            env->DeleteLocalRef(key);
        }
        return result;
    }

    // The key has to be boxed as a Long, since a map keyed by Long would not match an Integer of
    // equal value. An absent key gives null.
    jobject MapGet(jobject map, jlong key) {
        jclass longClass = env->FindClass("java/lang/Long");
        jobject boxed = env->NewObject(longClass, env->GetMethodID(longClass, "<init>", "(J)V"), key);
        EXPECT_FALSE(env->ExceptionCheck());
        return CallObject(map, "get", "(Ljava/lang/Object;)Ljava/lang/Object;", boxed);
    }

    std::string JavaText(jstring text) {
        // A null string becomes visible text, because GetStringUTFChars may not be given null.
        if (text == nullptr) return "(null)";
        const char* chars = env->GetStringUTFChars(text, nullptr);
        std::string result(chars);
        env->ReleaseStringUTFChars(text, chars);
        return result;
    }

  private:
    // Parsers that TearDown still has to free.
    std::vector<jlong> handles_;
    // Standard output of the latest Native() call.
    std::string output_;
};
