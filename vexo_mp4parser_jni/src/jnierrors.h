#pragma once
// Local codes of the JNI binding's error module (id 5).
#include <cstdint>

#include "common/errors.h"

enum : uint16_t {
    JNI_ERR_JAVA_SIDE = 1,
    JNI_ERR_INVALID_PARAMETERS = 2,
};

constexpr ErrorCode JniError(uint16_t localCode) {
    return MakeErrorCode(ERROR_MODULE_JNI, localCode);
}
