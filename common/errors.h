#pragma once
// Result codes: bit 31 set and bit 30 clear in every failure, module id in
// bits 29..16, module-local code in bits 15..0. Zero is success.
#include <cstddef>
#include <cstdint>

typedef uint32_t ErrorCode;
typedef const char* (*ErrorDescriptionFn)(uint16_t localCode);
typedef uint16_t ErrorModuleHandle;

enum : uint16_t {
    ERROR_MODULE_ERRNO = 0,
    ERROR_MODULE_ABSTRACTION = 1,
    ERROR_MODULE_PARSER = 2,
    ERROR_MODULE_JNI = 5,
};

constexpr ErrorCode MakeErrorCode(uint16_t moduleId, uint16_t localCode) {
    return 0x80000000u | (static_cast<uint32_t>(moduleId & 0x3FFF) << 16) | localCode;
}

struct ErrorLocation {
    const char* file;
    uint32_t line;
};

void RegisterErrorModule(ErrorModuleHandle& handle, uint16_t moduleId, ErrorDescriptionFn fn);
void UnregisterErrorModule(ErrorModuleHandle& handle);
const char* GetErrorDescription(ErrorCode code);
ErrorCode RecordError(ErrorCode code, const char* file, uint32_t line);
// The calling thread's record of its last raise, or null before its first.
const ErrorLocation* GetLastErrorLocation();

// Raising and returning are one expression: `return RAISE(code);`
#define RAISE(code) RecordError((code), __FILE__, __LINE__)

// The description rule of table-driven modules: a local code beyond the table gives its last
// entry, "unknown".
template <size_t N>
const char* DescribeFromTable(const char* const (&table)[N], uint16_t localCode) {
    static_assert(N > 0, "a description table needs at least its unknown entry");
    return table[localCode < N ? localCode : N - 1];
}

// Registers a module from a static initialiser and removes it at unload.
// Put it in the unit that holds the module's text table.
struct ErrorModuleRegistration {
    ErrorModuleRegistration(ErrorModuleHandle& handle, uint16_t moduleId, ErrorDescriptionFn fn)
        : handle_(handle) {
        RegisterErrorModule(handle_, moduleId, fn);
    }
    ~ErrorModuleRegistration() { UnregisterErrorModule(handle_); }
    ErrorModuleRegistration(const ErrorModuleRegistration&) = delete;
    ErrorModuleRegistration& operator=(const ErrorModuleRegistration&) = delete;

  private:
    ErrorModuleHandle& handle_;
};
