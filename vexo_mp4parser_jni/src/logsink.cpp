#include "logsink.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/logging.h"
#include "jnisupport.h"

namespace {

struct QueuedLine {
    int32_t level;
    std::string text;
};

// Lines logged by this thread since its last delivery, and whether it is delivering right now: lines
// a sink causes while it runs (it calls the library, which logs) are dropped rather than fed back to it.
thread_local std::vector<QueuedLine> tQueue;
thread_local bool tDelivering = false;

// The Java object lines go to. Shared, so that a delivery in progress keeps it while another thread
// replaces it.
class SinkTarget {
  public:
    SinkTarget(JNIEnv* env, jobject sink, jmethodID log) : sink_(env->NewGlobalRef(sink)), log_(log) {
        env->GetJavaVM(&vm_);
    }
    ~SinkTarget() {
        JNIEnv* env = nullptr;
        if (vm_->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_2) == JNI_OK)
            env->DeleteGlobalRef(sink_);
    }
    SinkTarget(const SinkTarget&) = delete;
    SinkTarget& operator=(const SinkTarget&) = delete;

    void Deliver(JNIEnv* env, const QueuedLine& line) const {
        jstring text = NewJavaStringFromUtf8(env, line.text);
        if (text == nullptr) return;
        env->CallVoidMethod(sink_, log_, static_cast<jint>(line.level), text);
        // A sink that throws loses its line; the library's caller never sees the exception.
        if (env->ExceptionCheck()) env->ExceptionClear();
        env->DeleteLocalRef(text);
    }

  private:
    JavaVM* vm_ = nullptr;
    jobject sink_;
    jmethodID log_;
};

std::mutex gTargetLock;
std::shared_ptr<const SinkTarget> gTarget;
// Whether a target is set: without one, a call's end costs one plain load, not a thread-local lookup.
std::atomic<bool> gSinkOn{false};

// Queues each line for its thread. Runs with the logging mutex held: no JNI here, no logging.
class JavaSinkAppender : public Appender {
  public:
    JavaSinkAppender() : Appender(Variant()) {}
    bool AcceptsLevel(int32_t level, const char*, uint32_t, const char*) override {
        return level >= 0 && !tDelivering;
    }
    void Log(int32_t level, const char*, uint32_t, const char*, std::string& message) override {
        tQueue.push_back({level, message});
    }
    void Signal() override {}
};

}  // namespace

void DeliverLogLines(JNIEnv* env) {
    if (!gSinkOn.load(std::memory_order_relaxed) || tQueue.empty() || tDelivering) return;
    std::vector<QueuedLine> lines;
    lines.swap(tQueue);
    std::shared_ptr<const SinkTarget> target;
    {
        std::lock_guard<std::mutex> guard(gTargetLock);
        target = gTarget;
    }
    if (target == nullptr) return;
    tDelivering = true;
    for (const QueuedLine& line : lines) target->Deliver(env, line);
    tDelivering = false;
}

extern "C" {

JNIEXPORT void JNICALL Java_com_vexo_mediaformats_mp4_Utils_setLogSink(JNIEnv* env, jobject, jobject sink) {
    std::shared_ptr<const SinkTarget> next;
    if (sink != nullptr) {
        jclass clazz = env->GetObjectClass(sink);
        jmethodID log = env->GetMethodID(clazz, "log", "(ILjava/lang/String;)V");
        env->DeleteLocalRef(clazz);
        if (log == nullptr) {
            env->ExceptionClear();
            FATAL("setLogSink: the sink has no method void log(int, String)");
            DeliverLogLines(env);
            return;
        }
        next = std::make_shared<const SinkTarget>(env, sink, log);
    }
    std::shared_ptr<const SinkTarget> replaced;
    {
        std::lock_guard<std::mutex> guard(gTargetLock);
        replaced = std::move(gTarget);
        gTarget = next;
        gSinkOn.store(next != nullptr, std::memory_order_relaxed);
    }
    // The appender only queues; it exists exactly while a target does.
    Appender* appender = next != nullptr ? new JavaSinkAppender() : nullptr;
    if (!SetLogSink(appender)) delete appender;
}

}  // extern "C"
