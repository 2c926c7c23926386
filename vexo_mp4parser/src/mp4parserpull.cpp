// Feeding through a caller's reader: the pull source stands where FeedFile's file source stands.
#include "mp4parserimpl.h"

namespace vexo {
namespace mp4parser {

ErrorCode MP4ParserImpl::FeedPull(PullReader& reader, const PullOptions& options) {
    Reset();
    ErrorCode err = 0;
    DataSource* pullSource = CreatePullSource(reader, options, &err);
    return ParseOpened(pullSource, err);
}

ReadStats MP4ParserImpl::GetReadStats() {
    return source == nullptr ? ReadStats() : source->GetReadStats();
}

const char* MP4ParserImpl::GetReadFailureText() {
    return source == nullptr ? "" : source->GetReadFailureText();
}

}  // namespace mp4parser
}  // namespace vexo
