#include "common/errors.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <map>

namespace {

typedef std::map<uint16_t, ErrorDescriptionFn> ErrorModuleRegistry;

// Plain zero-initialised data rather than an object, so that modules may register from the
// static initialiser of any unit, before or after this one.
ErrorModuleRegistry* gRegistry;
pthread_key_t gErrorLocationKey;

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
    if (location == nullptr) {
        location = new ErrorLocation{nullptr, 0};
        pthread_setspecific(gErrorLocationKey, location);
    }
    location->file = file;
    location->line = line;
    return code;
}

const ErrorLocation* GetLastErrorLocation() {
    return static_cast<const ErrorLocation*>(pthread_getspecific(gErrorLocationKey));
}
