// The class caches over a scripted JNI environment that counts lookups and fails on request,
// so first use, failure, retry and concurrent first use can be checked without a virtual
// machine (and under the thread sanitizer).
#include <gtest/gtest.h>
#include <jni.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "logcapture.h"
#include "vexo_mp4parser_jni/src/javaclasscache.h"

namespace {

// What the scripted environment knows: which names it refuses, and what it was asked.
struct ScriptedJvm {
    std::mutex mutex;
    std::set<std::string> names;  // stable addresses serve as class and member IDs
    std::string missing;          // a class or member name to refuse
    std::atomic<int> lookups{0};
    std::atomic<int> globalRefs{0};  // made minus deleted

    // Counts the request even when it is refused. A std::set never moves its nodes, so a name
    // resolves to the same address each time, and that address can serve as its ID.
    void* Resolve(const char* name) {
        std::lock_guard<std::mutex> lock(mutex);
        ++lookups;
        if (missing == name) return nullptr;
        return const_cast<std::string*>(&*names.insert(name).first);
    }
    void Refuse(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        missing = name;
    }
};

ScriptedJvm jvm;
// A pending JNI exception belongs to one thread, so a refusal met by one thread must not show up
// in another.
thread_local bool exceptionPending = false;

// Behaves as JNI lookups do: a failure gives null and also leaves an exception pending, which the
// caller has to clear.
void* ResolveOrThrow(const char* name) {
    void* id = jvm.Resolve(name);
    if (id == nullptr) exceptionPending = true;
    return id;
}

jclass JNICALL FindClass(JNIEnv*, const char* name) {
    return static_cast<jclass>(ResolveOrThrow(name));
}
// Hands back the same pointer and only moves the balance, so a reference that is made and not
// deleted shows as a difference of one.
jobject JNICALL NewGlobalRef(JNIEnv*, jobject ref) {
    ++jvm.globalRefs;
    return ref;
}
void JNICALL DeleteGlobalRef(JNIEnv*, jobject) {
    --jvm.globalRefs;
}
void JNICALL DeleteLocalRef(JNIEnv*, jobject) {}
// The signature is ignored and the ID depends on the name alone.
jfieldID JNICALL GetFieldID(JNIEnv*, jclass, const char* name, const char*) {
    return static_cast<jfieldID>(ResolveOrThrow(name));
}
jmethodID JNICALL GetMethodID(JNIEnv*, jclass, const char* name, const char*) {
    return static_cast<jmethodID>(ResolveOrThrow(name));
}
jboolean JNICALL ExceptionCheck(JNIEnv*) {
    return exceptionPending ? JNI_TRUE : JNI_FALSE;
}
void JNICALL ExceptionClear(JNIEnv*) {
    exceptionPending = false;
}

JNINativeInterface_ MakeTable() {
    // Entries that are not set below stay null, so a cache that called some other JNI function
    // would stop the test instead of passing unnoticed.
    JNINativeInterface_ table{};
    table.FindClass = FindClass;
    table.NewGlobalRef = NewGlobalRef;
    table.DeleteGlobalRef = DeleteGlobalRef;
    table.DeleteLocalRef = DeleteLocalRef;
    table.GetFieldID = GetFieldID;
    table.GetMethodID = GetMethodID;
    table.ExceptionCheck = ExceptionCheck;
    table.ExceptionClear = ExceptionClear;
    return table;
}

// Each JNIEnv holds only a pointer to this table, so it has to outlive them all.
const JNINativeInterface_ scriptedTable = MakeTable();

JNIEnv MakeEnv() {
    JNIEnv env;
    env.functions = &scriptedTable;
    return env;
}

// Gives caches of different types one shape, so that a single loop can drive them.
struct CacheCase {
    const char* cacheName;
    const char* className;
    const char* lastMember;
    size_t memberCount;
    std::function<bool(JNIEnv*)> init;
    std::function<jclass()> clazz;
};

template <typename Cache>
CacheCase Case(const char* cacheName, Cache& cache) {
    const JavaClassLayout<Cache>& layout = Cache::kLayout;
    // The lambdas hold the cache by reference, so it must outlive the case. The last row's name is
    // kept because refusing it lets the class and the other members resolve first.
    return {cacheName,
            layout.className,
            layout.members[layout.memberCount - 1].name,
            layout.memberCount,
            [&cache](JNIEnv* env) { return cache.Init(env); },
            [&cache] { return cache.Class(); }};
}

// Every cache but frameClassInfo, which the concurrency test below owns.
TEST(ClassCacheTest, FailsWithItsOwnMessageThenRetriesAndFillsOnce) {
    const CacheCase cases[] = {
        Case("TrackClassInfo", trackClassInfo),
        Case("LongClassInfo", longClassInfo),
        Case("TreeMapClassInfo", treeMapClassInfo),
        Case("ArrayListClassInfo", arrayListClassInfo),
        Case("BoundsClassInfo", boundsClassInfo),
        Case("CMTDClassInfo", cmtdClassInfo),
        Case("TRAKClassInfo", trakClassInfo),
        Case("TRAFClassInfo", trafClassInfo),
        Case("MOOFClassInfo", moofClassInfo),
        Case("MOOVClassInfo", moovClassInfo),
        Case("InfoClassInfo", infoClassInfo),
        Case("TrackFormatClassInfo", trackFormatClassInfo),
        Case("SampleEntryClassInfo", sampleEntryClassInfo),
    };
    JNIEnv env = MakeEnv();
    for (const CacheCase& c : cases) {
        // Two points of failure: without the class there is nothing to release, while without the
        // last member a class has already been found and must be given back.
        for (const char* missing : {c.className, c.lastMember}) {
            jvm.Refuse(missing);
            const int refsBefore = jvm.globalRefs;
            // A fresh capture for each attempt, so the comparison sees this attempt's line and no
            // earlier one.
            LogCapture capture;
            EXPECT_FALSE(c.init(&env)) << c.cacheName << " without " << missing;
            EXPECT_EQ(capture.Lines(),
                      (std::vector<CapturedLine>{{LOG_FATAL, std::string(c.cacheName) + "::Init failed"}}))
                << c.cacheName << " without " << missing;
            EXPECT_FALSE(exceptionPending) << c.cacheName << " without " << missing;
            // Class() must stay null after a failure, since callers take a class that is set as
            // the sign of a filled cache.
            EXPECT_EQ(c.clazz(), nullptr) << c.cacheName << " without " << missing;
            EXPECT_EQ(jvm.globalRefs, refsBefore)
                << c.cacheName << ": the failed attempt's reference is released";
        }
        // Replaces the refused name, so the same cache object is now retried after its two
        // failures.
        jvm.Refuse("");
        // The counter is shared by all cases, so only differences mean anything: a layout of 5
        // members has to add exactly 6.
        const int lookupsBefore = jvm.lookups;
        EXPECT_TRUE(c.init(&env)) << c.cacheName;
        // The class, then every row of the layout: its count is the array's own.
        EXPECT_EQ(jvm.lookups - lookupsBefore, static_cast<int>(c.memberCount) + 1) << c.cacheName;
        EXPECT_NE(c.clazz(), nullptr) << c.cacheName;
        const int lookups = jvm.lookups;
        EXPECT_TRUE(c.init(&env)) << c.cacheName;
        EXPECT_EQ(jvm.lookups, lookups) << c.cacheName << ": a ready cache looks nothing up";
    }
}

TEST(ClassCacheTest, ConcurrentFirstUseSeesAWholeCache) {
    const JavaClassLayout<FrameClassInfo>& layout = FrameClassInfo::kLayout;
    // Runs Init on `count` threads and returns how many of them saw both the class and a member
    // set.
    auto initFromThreads = [](int count) {
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < count; ++i) {
            threads.emplace_back([&ready] {
                // Each thread builds its own JNIEnv, as real ones are bound to a thread, but all
                // share the table and the counters.
                JNIEnv env = MakeEnv();
                // Read the members through the published class, as the export entry points do.
                if (frameClassInfo.Init(&env) && frameClassInfo.Class() != nullptr &&
                    frameClassInfo._logicalDuration != nullptr) {
                    ++ready;
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        return ready.load();
    };
    // The cache is a global that keeps its contents, so a repeated run in one process finds it
    // full and can no longer play the failure part.
    const bool alreadyReady = frameClassInfo.Class() != nullptr;
    const int refsBefore = jvm.globalRefs;
    if (!alreadyReady) {
        jvm.Refuse(layout.members[layout.memberCount - 1].name);
        LogCapture capture;
        // No thread may succeed, and eight log lines show that each attempt failed on its own and
        // none was taken for another's result.
        EXPECT_EQ(initFromThreads(8), 0);
        EXPECT_EQ(capture.Lines().size(), 8u);
        EXPECT_EQ(jvm.globalRefs, refsBefore);
        jvm.Refuse("");
    }
    EXPECT_EQ(initFromThreads(8), 8);
    // However many threads race to fill the cache, the balance may rise by one only; a thread that
    // made a second reference must have deleted it.
    EXPECT_EQ(jvm.globalRefs, refsBefore + (alreadyReady ? 0 : 1)) << "exactly one class reference is kept";
    // Resolve returns the same address for the same name, so equality proves that this field
    // received the ID of `_dts` and not a neighbour's.
    EXPECT_EQ(static_cast<void*>(frameClassInfo._dts), jvm.Resolve("_dts"));
}

}  // namespace
