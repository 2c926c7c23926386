/*
 * Lets the native parser pull its input from a Java object by turning each read request into a JNI
 * call. Feed wraps the object in a reader, hands it to the parser and then stores it in a map
 * keyed by parser handle, where it lives until the next Feed or Forget for that handle. Reads may
 * arrive on threads the virtual machine does not know, so each call first obtains a JNIEnv for its
 * own thread. Java exceptions are cleared on the spot and come back as failed results.
 */
#include "jnipullreader.h"

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

namespace jnipull {

namespace {

// PullInput.FAILED: the reader threw, and the Java side kept the exception.
constexpr jint kReaderFailed = -2;
// A Java buffer holds at most an int's worth; a longer read is asked for in parts.
constexpr uint64_t kMaxCallBytes = 1u << 30;

// A thread the pull source started is attached to the virtual machine on its first read, and
// detached when it ends.
struct AttachedThread {
    // Stays null on a thread that was already attached, so the destructor detaches only threads
    // that Env() attached itself.
    JavaVM* vm = nullptr;
    ~AttachedThread() {
        if (vm != nullptr) vm->DetachCurrentThread();
    }
};
thread_local AttachedThread attachedThread;

// Owns two global references that its destructor does not delete, because deleting them takes a
// JNIEnv. Release must therefore run before the object is destroyed.
class JavaPullReader : public PullReader {
  public:
    // Construction runs on the feeding thread, with its JNIEnv.
    JavaPullReader(JNIEnv* env, jobject input) {
        env->GetJavaVM(&vm_);
        // The caller's local reference ends with its native call and is valid on one thread only;
        // later reads need a global one.
        input_ = env->NewGlobalRef(input);
        jclass type = env->GetObjectClass(input);
        size_ = env->GetMethodID(type, "size", "()J");
        read_ = env->GetMethodID(type, "read", "(JLjava/nio/ByteBuffer;)I");
        const jmethodID parallel = env->GetMethodID(type, "parallelReads", "()Z");
        const jmethodID ranges = env->GetMethodID(type, "maxRangesPerRead", "()I");
        readRanges_ = env->GetMethodID(type, "readRanges", "([J[Ljava/nio/ByteBuffer;)J");
        byteBuffer_ = static_cast<jclass>(env->NewGlobalRef(env->FindClass("java/nio/ByteBuffer")));
        env->DeleteLocalRef(type);
        if (env->ExceptionCheck() || size_ == nullptr || read_ == nullptr || parallel == nullptr ||
            ranges == nullptr || readRanges_ == nullptr || byteBuffer_ == nullptr) {
            env->ExceptionClear();
            // A null size_ marks the reader as unusable: Size and ReadRanges test it before
            // calling into Java.
            size_ = nullptr;
            return;
        }
        parallel_ = env->CallBooleanMethod(input_, parallel) == JNI_TRUE;
        if (Threw(env)) parallel_ = false;
        const jint perRead = env->CallIntMethod(input_, ranges);
        // Threw runs first, so an exception is cleared before the value counts. Answers of 0 or -5
        // become 1, while 8 stays 8.
        rangesPerRead_ = Threw(env) || perRead < 1 ? 1 : static_cast<size_t>(perRead);
    }

    void Release(JNIEnv* env) {
        if (input_ != nullptr) env->DeleteGlobalRef(input_);
        if (byteBuffer_ != nullptr) env->DeleteGlobalRef(byteBuffer_);
        input_ = nullptr;
        byteBuffer_ = nullptr;
    }

    PullResult Size() override {
        PullResult result;
        JNIEnv* env = Env();
        if (env == nullptr || size_ == nullptr) return Failed(result, "the Java reader cannot be called");
        const jlong size = env->CallLongMethod(input_, size_);
        if (Threw(env) || size < 0) return Failed(result, "the Java reader failed to give the size");
        result.bytes = static_cast<uint64_t>(size);
        return result;
    }

    PullResult Read(uint64_t offset, uint64_t length, uint8_t* destination) override {
        PullResult result;
        JNIEnv* env = Env();
        if (env == nullptr || read_ == nullptr) return Failed(result, "the Java reader cannot be called");
        if (offset > static_cast<uint64_t>(std::numeric_limits<jlong>::max()))
            return Failed(result, "offset beyond a Java long");
        // With a length of 3 GiB, asked is 1 GiB, so a successful read can return fewer bytes than
        // length.
        const uint64_t asked = std::min(length, kMaxCallBytes);
        // The buffer wraps destination without a copy: Java writes straight into native memory,
        // which must stay valid for the whole call.
        jobject buffer = env->NewDirectByteBuffer(destination, static_cast<jlong>(asked));
        if (Threw(env) || buffer == nullptr) return Failed(result, "no direct buffer for the read");
        const jint got = env->CallIntMethod(input_, read_, static_cast<jlong>(offset), buffer);
        // A natively attached thread has no Java frame to return to, so undeleted local references
        // would pile up until it detaches.
        env->DeleteLocalRef(buffer);
        if (Threw(env) || got == kReaderFailed) return Failed(result, "the Java reader threw");
        // -1, the end of the input, leaves 0 bytes: the source reports the read as ended early.
        if (got > 0)
            result.bytes = static_cast<uint64_t>(got) > asked ? UINT64_MAX : static_cast<uint64_t>(got);
        // If 100 bytes were asked for and Java reports 120, the result is 101, a count the caller
        // can tell from any valid one.
        if (result.bytes == UINT64_MAX) result.bytes = length + 1;  // more than asked
        return result;
    }

    bool ParallelReads() const override { return parallel_; }
    size_t MaxRangesPerRead() const override { return rangesPerRead_; }

    // Reads several ranges in one Java call, all or nothing. For ranges of 100 and 50 bytes, a
    // return of 150 gives 150 bytes, while 149 or -1 gives 0 without marking a failure; -2 or an
    // exception marks one.
    PullResult ReadRanges(const PullRange* ranges, size_t count) override {
        PullResult result;
        JNIEnv* env = Env();
        if (env == nullptr || size_ == nullptr) return Failed(result, "the Java reader cannot be called");
        const jsize n = static_cast<jsize>(count);
        jlongArray positions = env->NewLongArray(n);
        jobjectArray buffers = positions == nullptr ? nullptr : env->NewObjectArray(n, byteBuffer_, nullptr);
        uint64_t total = 0;
        for (jsize i = 0; buffers != nullptr && i < n; ++i) {
            const jlong at = static_cast<jlong>(ranges[i].offset);
            env->SetLongArrayRegion(positions, i, 1, &at);
            jobject buffer =
                env->NewDirectByteBuffer(ranges[i].destination, static_cast<jlong>(ranges[i].length));
            if (buffer == nullptr) break;
            env->SetObjectArrayElement(buffers, i, buffer);
            // Deleted on each pass, since the array now holds the buffer and the local reference
            // table is limited.
            env->DeleteLocalRef(buffer);
            total += ranges[i].length;
        }
        jlong got = kReaderFailed;
        if (!Threw(env) && buffers != nullptr)
            got = env->CallLongMethod(input_, readRanges_, positions, buffers);
        // After an exception the returned number means nothing, so it is overwritten with the
        // failure code.
        if (Threw(env)) got = kReaderFailed;
        if (positions != nullptr) env->DeleteLocalRef(positions);
        if (buffers != nullptr) env->DeleteLocalRef(buffers);
        if (got == kReaderFailed) return Failed(result, "the Java reader threw");
        result.bytes = got < 0 ? 0 : static_cast<uint64_t>(got) == total ? total : 0;
        return result;
    }

  private:
    static PullResult& Failed(PullResult& result, const char* text) {
        result.failed = true;
        result.error = text;
        return result;
    }

    // An exception that got past PullInput (an Error, say) is cleared here: native code may not run
    // with one pending, and the feed fails in its place.
    static bool Threw(JNIEnv* env) {
        if (!env->ExceptionCheck()) return false;
        env->ExceptionClear();
        return true;
    }

    // A JNIEnv belongs to one thread, so it is looked up on each call and never stored in the
    // reader.
    JNIEnv* Env() {
        JNIEnv* env = nullptr;
        const jint state = vm_->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6);
        if (state == JNI_OK) return env;
        if (state != JNI_EDETACHED) return nullptr;
        // A daemon attachment keeps a read thread from holding up the virtual machine's shutdown.
        if (vm_->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env), nullptr) != JNI_OK)
            return nullptr;
        attachedThread.vm = vm_;
        return env;
    }

    JavaVM* vm_ = nullptr;
    jobject input_ = nullptr;
    jmethodID size_ = nullptr;
    jmethodID read_ = nullptr;
    jmethodID readRanges_ = nullptr;
    jclass byteBuffer_ = nullptr;
    bool parallel_ = false;
    size_t rangesPerRead_ = 1;
};

// Guards the map only; reads run without taking it.
std::mutex readersMutex;
std::map<jlong, std::unique_ptr<JavaPullReader>> readers;

// Installs next for the handle, or erases the entry when next is null. The old reader is moved out
// under the lock, but released and destroyed after it.
void Replace(JNIEnv* env, jlong handle, std::unique_ptr<JavaPullReader> next) {
    std::unique_ptr<JavaPullReader> previous;
    {
        std::lock_guard<std::mutex> lock(readersMutex);
        auto found = readers.find(handle);
        if (found != readers.end()) previous = std::move(found->second);
        if (next) {
            readers[handle] = std::move(next);
        } else if (found != readers.end()) {
            readers.erase(found);
        }
    }
    if (previous) previous->Release(env);
}

}  // namespace

ErrorCode Feed(JNIEnv* env, jlong handle, vexo::mp4parser::MP4Parser& parser, jobject input) {
    std::unique_ptr<JavaPullReader> reader(new JavaPullReader(env, input));
    // The previous reader stays until the parser has let go of its source.
    const ErrorCode result = parser.FeedPull(*reader, PullOptions());
    // Stored even when the feed failed, because the parser was given a reference to this reader
    // and may still hold it.
    Replace(env, handle, std::move(reader));
    return result;
}

void Forget(JNIEnv* env, jlong handle) {
    Replace(env, handle, nullptr);
}

}  // namespace jnipull
