// The factories and the text table of the data-source module.
#include "datasource.h"

#include "datasourceconstmemory.h"
#include "datasourcefile.h"
#include "datasourcememory.h"

namespace {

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

DataSource* CreateFileSource(const char* path, ErrorCode* pErr) {
    DataSourceFile* source = new DataSourceFile();
    *pErr = source->Open(path);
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
