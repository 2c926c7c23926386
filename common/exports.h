#pragma once
// Everything is hidden by default; this marks the few names exported on purpose.
#define VEXO_EXPORT __attribute__((visibility("default")))
