/*
 * Refuses every Put with an error, leaving the block untouched.
 */
#include "datasourceconstmemory.h"

ErrorCode DataSourceConstMemory::Put(const uint8_t*, uint64_t) {
    return RAISE(DataSourceError(DS_ERR_PUT_NOT_SUPPORTED));
}
