// Feeding through a caller's reader: the pull source stands where FeedFile's file source stands.
#include "common/logging.h"
#include "mp4parserimpl.h"

namespace vexo {
namespace mp4parser {

ErrorCode MP4ParserImpl::FeedPull(PullReader& reader, const PullOptions& options) {
    Reset();
    ErrorCode err = 0;
    DataSource* pullSource = CreatePullSource(reader, options, &err);
    if (pullSource == nullptr) {
        FATAL("Unable to initialize the data source. Error was: (%d) %s", static_cast<int>(err),
              GetErrorDescription(err));
        return RAISE(ParserError(MP4_ERR_OPEN_SOURCE_FAILED));
    }
    source = pullSource;
    return ParseChecked();
}

ReadStats MP4ParserImpl::GetReadStats() {
    return source == nullptr ? ReadStats() : source->GetReadStats();
}

const char* MP4ParserImpl::GetReadFailureText() {
    return source == nullptr ? "" : source->GetReadFailureText();
}

}  // namespace mp4parser
}  // namespace vexo
