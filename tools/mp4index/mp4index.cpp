// mp4index: prints the index the parser builds for one fragmented MP4 file.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "atoms/fragmentatoms.h"
#include "common/errors.h"
#include "common/logging.h"
#include "datasource.h"
#include "indexprinter.h"
#include "mp4parser.h"

using vexo::mp4parser::MP4Parser;

namespace {

const char kUsage[] =
    "Usage: mp4index [--frames | --json | --tree] [--chunk N] [--log] FILE\n"
    "Indexes a fragmented MP4 file and prints its tracks.\n"
    "  --frames   every frame in merged decode order, as TSV\n"
    "  --json     the whole index and movie info as JSON\n"
    "  --tree     the atom tree\n"
    "  --chunk N  feed the file in chunks of N bytes instead of by path\n"
    "  --log      print the library's own log lines (on standard output)\n"
    "  --help     this text\n"
    "On failure the result code and its text go to standard error and the exit status is 1.\n";

enum class Output { kTracks, kFrames, kJson, kTree };

struct Options {
    Output output = Output::kTracks;
    uint64_t chunk = 0;  // 0: feed by path
    bool log = false;
    std::string path;
};

enum ParseResult { kRun, kHelp, kBadUsage };

bool ParseChunkSize(const char* text, uint64_t& chunk) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value == 0 || text[0] == '-') return false;
    chunk = value;
    return true;
}

bool SetOutput(Options& options, Output output, bool& outputChosen) {
    if (outputChosen) return false;
    outputChosen = true;
    options.output = output;
    return true;
}

ParseResult ParseArguments(int argc, char** argv, Options& options) {
    bool outputChosen = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        bool ok = true;
        if (arg == "--help" || arg == "-h") return kHelp;
        if (arg == "--frames") {
            ok = SetOutput(options, Output::kFrames, outputChosen);
        } else if (arg == "--json") {
            ok = SetOutput(options, Output::kJson, outputChosen);
        } else if (arg == "--tree") {
            ok = SetOutput(options, Output::kTree, outputChosen);
        } else if (arg == "--chunk") {
            ok = i + 1 < argc && ParseChunkSize(argv[++i], options.chunk);
        } else if (arg == "--log") {
            options.log = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            ok = false;
        } else {
            ok = options.path.empty();
            options.path = arg;
        }
        if (!ok) return kBadUsage;
    }
    return options.path.empty() ? kBadUsage : kRun;
}

using ChunkSink = std::function<ErrorCode(const uint8_t* data, uint64_t length)>;

// Reads the file in chunks of the given size and hands each one on; an open or read failure is
// reported as an errno code.
ErrorCode ForEachChunk(const std::string& path, uint64_t chunk, const ChunkSink& sink) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return MakeErrorCode(ERROR_MODULE_ERRNO, static_cast<uint16_t>(errno));
    std::vector<uint8_t> buffer(chunk);
    size_t got = 0;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), file.get())) > 0) {
        const ErrorCode err = sink(buffer.data(), got);
        if (err != 0) return err;
    }
    return std::ferror(file.get()) ? MakeErrorCode(ERROR_MODULE_ERRNO, EIO) : 0;
}

ErrorCode FeedParser(MP4Parser& parser, const Options& options) {
    if (options.chunk == 0) return parser.FeedFile(options.path);
    parser.FeedDataBegin();
    const ErrorCode err = ForEachChunk(
        options.path, options.chunk,
        [&parser](const uint8_t* data, uint64_t length) { return parser.FeedDataChunk(data, length); });
    return err != 0 ? err : parser.FeedDataEnd();
}

// The tree needs no index: the atoms are read from a source of their own.
ErrorCode PrintTree(const Options& options) {
    ErrorCode err = 0;
    std::unique_ptr<DataSource> source(options.chunk == 0 ? CreateFileSource(options.path.c_str(), &err)
                                                          : CreateMemorySource(&err));
    if (!source) return err;
    if (options.chunk != 0) {
        err = ForEachChunk(options.path, options.chunk, [&source](const uint8_t* data, uint64_t length) {
            return source->Put(data, length);
        });
        if (err != 0) return err;
    }
    vexo::mp4parser::RootAtom root;
    err = root.ReadAll(*source);
    if (err == 0) std::fputs(root.ToString(0).c_str(), stdout);
    return err;
}

ErrorCode PrintIndex(const Options& options) {
    ErrorCode err = 0;
    std::unique_ptr<MP4Parser, void (*)(MP4Parser*)> parser(MP4Parser::GetInstance(err),
                                                            &MP4Parser::ReleaseInstance);
    if (!parser) return err;
    err = FeedParser(*parser, options);
    if (err != 0) return err;
    const std::string text = options.output == Output::kFrames ? mp4index::FrameTable(*parser)
                             : options.output == Output::kJson ? mp4index::IndexJson(*parser)
                                                               : mp4index::TrackTable(*parser);
    std::fputs(text.c_str(), stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    switch (ParseArguments(argc, argv, options)) {
        case kHelp:
            std::fputs(kUsage, stdout);
            return 0;
        case kBadUsage:
            std::fputs(kUsage, stderr);
            return 2;
        case kRun:
            break;
    }
    if (options.log) SetInternalLogging(true);
    const ErrorCode err = options.output == Output::kTree ? PrintTree(options) : PrintIndex(options);
    if (err != 0) {
        std::fprintf(stderr, "mp4index: %s: 0x%08x %s\n", options.path.c_str(), err,
                     GetErrorDescription(err));
        return 1;
    }
    return 0;
}
