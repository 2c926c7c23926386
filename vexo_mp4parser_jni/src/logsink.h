#pragma once
// The Java log sink: every library log line (level and text, no colour codes) handed to a Java object
// with a method log(int, String). Lines are queued on the thread that logs them and handed over when
// its native call ends, never while the call holds array elements or a parser's lock.
#include <jni.h>

// Hands this thread's queued lines to the sink, if one is set; cheap when nothing is queued.
void DeliverLogLines(JNIEnv* env);
