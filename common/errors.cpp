#include "common/errors.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>

namespace {

typedef std::map<uint16_t, ErrorDescriptionFn> ErrorModuleRegistry;

// Plain zero-initialised data rather than an object, so that modules may register from the
// static initialiser of any unit, before or after this one.
ErrorModuleRegistry* gRegistry;
pthread_key_t gErrorLocationKey;

// Records live as long as the process. Chaining them keeps them reachable, which tells leak
// checkers they are kept on purpose, and needs no lock.
struct ErrorLocationRecord {
    ErrorLocation location;
    ErrorLocationRecord* next;
};
std::atomic<ErrorLocationRecord*> gErrorLocations{nullptr};

ErrorLocation* CreateErrorLocation() {
    ErrorLocationRecord* record = new ErrorLocationRecord{{nullptr, 0}, gErrorLocations.load()};
    while (!gErrorLocations.compare_exchange_weak(record->next, record)) {
    }
    pthread_setspecific(gErrorLocationKey, &record->location);
    return &record->location;
}

const char kUnknownErrorCode[] = "### UNKNOWN ERROR CODE ###";

const char* DescribeErrno(uint16_t localCode) {
    return strerror(localCode);
}

ErrorModuleHandle gErrnoModule;
ErrorModuleRegistration gErrnoRegistration(gErrnoModule, ERROR_MODULE_ERRNO, DescribeErrno);

// Created right after the errno registration; no destructor, so records outlive their threads and
// the key stays usable while the library unloads.
struct ErrorLocationKeyCreation {
    ErrorLocationKeyCreation() { pthread_key_create(&gErrorLocationKey, nullptr); }
} gErrorLocationKeyCreation;

}  // namespace

void RegisterErrorModule(ErrorModuleHandle& handle, uint16_t moduleId, ErrorDescriptionFn fn) {
    if (gRegistry == nullptr) gRegistry = new ErrorModuleRegistry();
    handle = moduleId;
    if (fn == nullptr || gRegistry->count(moduleId) != 0) {
        fputs("Module already registered or NULL function provided", stderr);
        return;
    }
    (*gRegistry)[moduleId] = fn;
}

void UnregisterErrorModule(ErrorModuleHandle& handle) {
    if (gRegistry == nullptr) return;
    gRegistry->erase(handle);
    if (gRegistry->empty()) {
        delete gRegistry;
        gRegistry = nullptr;
    }
}

const char* GetErrorDescription(ErrorCode code) {
    if (gRegistry == nullptr || (code & 0xC0000000u) != 0x80000000u) return kUnknownErrorCode;
    auto module = gRegistry->find(static_cast<uint16_t>((code >> 16) & 0x3FFF));
    if (module == gRegistry->end()) return kUnknownErrorCode;
    return module->second(static_cast<uint16_t>(code & 0xFFFF));
}

ErrorCode RecordError(ErrorCode code, const char* file, uint32_t line) {
    ErrorLocation* location = static_cast<ErrorLocation*>(pthread_getspecific(gErrorLocationKey));
    if (location == nullptr) location = CreateErrorLocation();
    location->file = file;
    location->line = line;
    return code;
}

const ErrorLocation* GetLastErrorLocation() {
    return static_cast<const ErrorLocation*>(pthread_getspecific(gErrorLocationKey));
}
