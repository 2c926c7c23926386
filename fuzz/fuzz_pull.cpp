// The input through FeedPull: a reader answers reads from it, and its last four bytes choose a
// read that misbehaves (fails, ends early, returns more than asked, finds another size), the
// window, whether reads go on through the media (in reads of one window, so that small inputs
// take several, sent ahead) and whether reads run in parallel. A clean feed must index as FeedCompleteData
// does; a misbehaving one must succeed the same way or fail with the data-source code and no index.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mp4parser.h"
#include "parserfeeds.h"
#include "pullreaders.h"

namespace {

using testsupport::Misbehaviour;
using vexo::mp4parser::RuleSet;

void Check(bool ok, const char* what) {
    if (ok) return;
    fprintf(stderr, "broken invariant: %s\n", what);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const uint8_t* script = data + size - 4;
    const std::vector<uint8_t> bytes(data, data + size - 4);
    const Misbehaviour what = static_cast<Misbehaviour>(script[0] % 6);  // kNone .. kHalf
    const uint64_t at = script[1] % 32;
    PullOptions options;
    options.window = 512u << (script[2] % 8);
    options.readThrough = static_cast<ReadThrough>((script[2] >> 3) % 3);
    if ((script[1] & 0x20) != 0) options.maxReadThrough = options.window;
    const bool parallel = (script[3] & 1) != 0;
    options.maxInFlight = 1 + (script[3] >> 1) % 8;
    for (RuleSet rules : {RuleSet::Strict, RuleSet::Iso}) {
        testsupport::ParserPtr reference = testsupport::NewParser();
        reference->SetInputRules(static_cast<uint32_t>(rules));
        const ErrorCode want = reference->FeedCompleteData(bytes.data(), bytes.size());
        testsupport::MemoryPullReader reader(bytes, parallel);
        if (what != Misbehaviour::kNone) reader.MisbehaveAt(at, what);
        testsupport::ParserPtr parser = testsupport::NewParser();
        parser->SetInputRules(static_cast<uint32_t>(rules));
        const ErrorCode got = parser->FeedPull(reader, options);
        const bool failedRead = got == DataSourceError(DS_ERR_RANGE_NOT_AVAILABLE);
        Check(got == want || (what != Misbehaviour::kNone && what != Misbehaviour::kHalf && failedRead),
              "FeedPull's code differs from FeedCompleteData's");
        if (failedRead && got != want) {
            Check(parser->GetAllFrames().empty() && parser->GetTracks().empty(),
                  "a failed read left an index");
            Check(parser->GetReadFailureText()[0] != '\0', "a failed read without a text");
            continue;
        }
        Check(testsupport::DumpIndex(*parser) == testsupport::DumpIndex(*reference),
              "FeedPull's index differs from FeedCompleteData's");
        std::vector<uint8_t> buffer(bytes.size() + 1);
        for (const vexo::mp4parser::frame_t* f : parser->GetAllFrames()) {
            ErrorCode err = 0;
            const uint8_t* frame = parser->GetData(buffer.data(), f->data.offset, f->data.size, err);
            const bool inside =
                f->data.offset <= bytes.size() && f->data.size <= bytes.size() - f->data.offset;
            Check(frame == nullptr || inside, "a frame outside the input was read");
            Check(frame != nullptr || err != 0, "a frame read failed without a code");
            if (frame != nullptr && f->data.size != 0) {
                Check(memcmp(frame, bytes.data() + f->data.offset, f->data.size) == 0,
                      "a frame's bytes differ");
            }
        }
    }
    return 0;
}
