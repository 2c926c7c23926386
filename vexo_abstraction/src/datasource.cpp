// The factories and the text table of the data-source module.
#include "datasource.h"

#include "common/logging.h"
#include "datasourceconstmemory.h"
#include "datasourcefile.h"
#include "datasourcememory.h"
#include "datasourcepull.h"

namespace {

// The texts follow the order of the DS_ERR_ codes with 0 first: DS_ERR_OPEN_FAILED is 2, and index
// 2 holds "Opening file failed". A new code needs its text at the matching index, ahead of
// "unknown".
const char* const kDataSourceErrorTexts[] = {
    "OK",
    "Functionality not yet implemented",
    "Opening file failed",
    "Invalid function parameters",
    "Specified range not available",
    "Data source does not support put method",
    "unknown",
};

const char* DescribeDataSourceError(uint16_t localCode) {
    return DescribeFromTable(kDataSourceErrorTexts, localCode);
}

ErrorModuleHandle dataSourceModuleHandle;
ErrorModuleRegistration dataSourceModule(dataSourceModuleHandle, ERROR_MODULE_ABSTRACTION,
                                         DescribeDataSourceError);

}  // namespace

// Default for sources that cannot append: fill is never called, so the caller's bytes stay unread.
ErrorCode DataSource::PutFilled(uint64_t, const ByteFiller&) {
    return RAISE(DataSourceError(DS_ERR_PUT_NOT_SUPPORTED));
}

bool DataSource::RangeReleased(uint64_t offset, uint64_t length, ErrorCode* pErr) {
    // Testing the start is enough, since a range reaches released bytes only by beginning below
    // the mark. With the mark at 4096, offset 4095 is refused and 4096 passes; an empty range
    // always passes.
    if (offset >= releasedBefore_ || length == 0) return false;
    WARN("Range at %llu was released", static_cast<unsigned long long>(offset));
    ErrorCode err = RAISE(DataSourceError(DS_ERR_RANGE_NOT_AVAILABLE));
    if (pErr != nullptr) *pErr = err;
    return true;
}

bool DataSource::RefusesRead(const char* kind, const uint8_t* pDestination, uint64_t offset, uint64_t length,
                             uint64_t size, ErrorCode* pErr) {
    if (pDestination == nullptr) {
        FATAL("pDestination can not be NULL on %s source", kind);
        *pErr = RAISE(DataSourceError(DS_ERR_INVALID_PARAMETERS));
        return true;
    }
    // Subtracting after the first test keeps the sum from wrapping. For size 100 and offset 90,
    // length 10 passes and 11 is refused.
    if (offset > size || length > size - offset) {
        FATAL("Invalid data range");
        *pErr = RAISE(DataSourceError(DS_ERR_INVALID_PARAMETERS));
        return true;
    }
    return RangeReleased(offset, length, pErr);
}

DataSource* CreateFileSource(const char* path, ErrorCode* pErr) {
    DataSourceFile* source = new DataSourceFile();
    *pErr = source->Open(path);
    if (*pErr == 0) return source;
    // Open can fail with the descriptor already open, as for a directory; the destructor closes
    // it.
    delete source;
    return nullptr;
}

DataSource* CreatePullSource(PullReader& reader, const PullOptions& options, ErrorCode* pErr) {
    DataSourcePull* source = new DataSourcePull(reader, options);
    *pErr = source->Open();
    if (*pErr == 0) return source;
    delete source;
    return nullptr;
}

DataSource* CreateConstMemorySource(const uint8_t* pData, uint64_t length) {
    return new DataSourceConstMemory(pData, length);
}

DataSource* CreateMemorySource(ErrorCode*) {
    return new DataSourceMemory();
}

bool EmptyMemorySource(DataSource* source) {
    // The cast gives null for another kind of source and for a null pointer alike.
    auto* memory = dynamic_cast<DataSourceMemory*>(source);
    if (memory == nullptr) return false;
    memory->Empty();
    return true;
}
