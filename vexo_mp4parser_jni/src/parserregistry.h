#pragma once
// The live parsers, by handle. Java holds a handle, never an address: a value MP4ParserInit did not
// return, or one MP4ParserFree has freed, is refused with a log line instead of being dereferenced.
// Each call on a handle holds that parser's lock, so two threads on one handle take turns and a
// free waits for the call in progress.
#include <jni.h>

#include <mutex>

#include "vexo_mp4parser/src/mp4parser.h"

namespace parserregistry {

struct Slot;

// Registers a new parser and returns its handle (never 0).
jlong Add(vexo::mp4parser::MP4Parser* parser);

// Unregisters the parser of a live handle, after any call on it has finished, and returns it for
// the caller to destroy; null (with a log line naming the caller) for any other value but 0.
vexo::mp4parser::MP4Parser* Remove(jlong handle, const char* caller);

// Number of registered parsers.
size_t LiveCount();

}  // namespace parserregistry

// Pins the parser of a live handle for the duration of one native call, with the parser's lock
// held. False (after a level-0 line naming the entry point) for a handle that is not live.
// Log lines the call produced reach the Java log sink when it ends.
class ParserCall {
  public:
    ParserCall(JNIEnv* env, jlong handle, const char* entryPoint);
    ~ParserCall();
    ParserCall(const ParserCall&) = delete;
    ParserCall& operator=(const ParserCall&) = delete;

    explicit operator bool() const { return parser_ != nullptr; }
    vexo::mp4parser::MP4Parser* operator->() const { return parser_; }
    vexo::mp4parser::MP4Parser* Get() const { return parser_; }

  private:
    JNIEnv* env_;
    parserregistry::Slot* slot_ = nullptr;
    vexo::mp4parser::MP4Parser* parser_ = nullptr;
};
