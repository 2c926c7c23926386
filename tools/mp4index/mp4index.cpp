// mp4index: prints the index the parser builds for fragmented MP4 files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "atoms/fragmentatoms.h"
#include "common/buildinfo.h"
#include "common/errors.h"
#include "common/logging.h"
#include "datasource.h"
#include "diagnosis.h"
#include "fieldvalues.h"
#include "httpreader.h"
#include "indexprinter.h"
#include "mp4parser.h"

using vexo::mp4parser::diagnosis_t;
using vexo::mp4parser::MP4Parser;

namespace {

const char kUsage[] =
    "Usage: mp4index [--frames | --follow | --json | --tree] [--track ID] [--chunk N] [--rules iso|strict] "
    "[--idle S] [--stats] [--log] FILE...\n"
    "Indexes fragmented MP4 files and prints their tracks. FILE - reads standard input; a pipe, FIFO\n"
    "or device by path (/dev/stdin) is read as a stream too; an http:// or https:// URL is read with\n"
    "range requests, only its boxes.\n"
    "  --frames    every frame in merged decode order, as TSV, with pts, key and times in seconds\n"
    "  --follow    read the input as a live stream and print each fragment's frames (as --frames) as\n"
    "              soon as its last byte is read: ffmpeg ... -f mp4 pipe:1 | mp4index --follow -; a\n"
    "              regular FILE by path is watched as it is written (tail -f), until it stops growing\n"
    "  --idle S    with --follow on a FILE by path: stop after S seconds without growth (default 2;\n"
    "              0: at its current end)\n"
    "  --json      the whole index and movie info as JSON, each timing field's value beside its range\n"
    "  --tree      the atom tree, each timing field's range and value beside its atom\n"
    "  --track ID  only the track of this ID (tracks, frames, JSON)\n"
    "  --chunk N   feed the file in chunks of N bytes instead of by path (to its current end)\n"
    "  --rules R   the input rules: iso (the default, ISO/IEC 14496-12 as muxers write it) or strict\n"
    "              (the narrow original layout, with its result codes)\n"
    "  --stats     after each input, the reads (requests for a URL) and bytes read, on standard error\n"
    "  --log       print the library's own log lines (on standard output)\n"
    "  --version   the version of the library\n"
    "  --help      this text\n"
    "With several files, a line \"==> FILE <==\" goes before each one's output (JSON: one document each,\n"
    "naming its \"file\"). On failure the result code and its text go to standard error and the exit\n"
    "status is 1; a usage error says what was wrong and exits with 2.\n";

constexpr uint64_t kStandardInputChunk = 1 << 16;
// The pause between two looks at the size of a followed file.
constexpr std::chrono::milliseconds kFollowPoll(100);

enum class Output { kTracks, kFrames, kFollow, kJson, kTree };

struct Options {
    Output output = Output::kTracks;
    uint64_t chunk = 0;  // 0: feed by path
    uint64_t idle = 2;   // seconds without growth that end --follow on a file
    uint32_t rules = static_cast<uint32_t>(vexo::mp4parser::RuleSet::Iso);
    bool log = false;
    bool stats = false;
    mp4index::TrackSelection selection;
    std::vector<std::string> paths;
};

enum ParseResult { kRun, kHelp, kVersion, kBadUsage };

bool IsStandardInput(const std::string& path) {
    return path == "-";
}

// A decimal number from min up to max, the whole text.
bool ParseNumber(const char* text, uint64_t min, uint64_t max, uint64_t& number) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    // errno catches a number too large for 64 bits, end == text a text without digits, and *end
    // anything after the number. The minus sign needs its own test because strtoull accepts it and
    // wraps the value, turning "-1" into the largest number without an error.
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || value < min || value > max)
        return false;
    number = value;
    return true;
}

ParseResult BadUsage(std::string& problem, const std::string& text) {
    problem = text;
    return kBadUsage;
}

ParseResult ParseArguments(int argc, char** argv, Options& options, std::string& problem) {
    const char* outputOption = nullptr;
    bool idleGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") return kHelp;
        if (arg == "--version") return kVersion;
        if (arg == "--stats") {
            options.stats = true;
        } else if (arg == "--frames" || arg == "--follow" || arg == "--json" || arg == "--tree") {
            if (outputOption != nullptr)
                return BadUsage(problem, arg + " and " + outputOption + ": choose one output");
            outputOption = argv[i];
            options.output = arg == "--frames"   ? Output::kFrames
                             : arg == "--follow" ? Output::kFollow
                             : arg == "--json"   ? Output::kJson
                                                 : Output::kTree;
        } else if (arg == "--chunk" || arg == "--track" || arg == "--idle") {
            if (i + 1 == argc) return BadUsage(problem, arg + " needs a value");
            const std::string value = argv[++i];
            uint64_t number = 0;
            if (arg == "--chunk") {
                if (!ParseNumber(value.c_str(), 1, UINT64_MAX, number))
                    return BadUsage(problem, "--chunk needs a size of at least 1 byte, not '" + value + "'");
                options.chunk = number;
            } else if (arg == "--idle") {
                if (!ParseNumber(value.c_str(), 0, UINT32_MAX, number))
                    return BadUsage(problem, "--idle needs a number of seconds, not '" + value + "'");
                options.idle = number;
                idleGiven = true;
            } else {
                if (!ParseNumber(value.c_str(), 0, UINT32_MAX, number))
                    return BadUsage(problem,
                                    "--track needs a track ID from 0 to 4294967295, not '" + value + "'");
                options.selection = {false, static_cast<uint32_t>(number)};
            }
        } else if (arg == "--rules") {
            if (i + 1 == argc) return BadUsage(problem, arg + " needs a value");
            const std::string value = argv[++i];
            if (value != "iso" && value != "strict")
                return BadUsage(problem, "--rules needs iso or strict, not '" + value + "'");
            options.rules = static_cast<uint32_t>(value == "iso" ? vexo::mp4parser::RuleSet::Iso
                                                                 : vexo::mp4parser::RuleSet::Strict);
        } else if (arg == "--log") {
            options.log = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return BadUsage(problem, "unknown option '" + arg + "'");
        } else {
            options.paths.push_back(arg);
        }
    }
    if (options.paths.empty()) return BadUsage(problem, "no input file (give - for standard input)");
    if (options.output == Output::kTree && !options.selection.all)
        return BadUsage(problem, "--track does not apply to --tree");
    if (idleGiven && options.output != Output::kFollow)
        return BadUsage(problem, "--idle applies only to --follow");
    return kRun;
}

// Standard input and the files that are no regular files (pipes, FIFOs, /dev/stdin, devices) can
// only be read as a stream, from the first byte to the last.
bool IsStream(const std::string& path) {
    if (IsStandardInput(path)) return true;
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode);
}

using ChunkSink = std::function<ErrorCode(const uint8_t* data, uint64_t length)>;

// A descriptor, closed at the end of its scope unless it is standard input's.
struct Descriptor {
    Descriptor(int fd_, bool owned_) : fd(fd_), owned(owned_) {}
    ~Descriptor() {
        if (owned && fd >= 0) ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int fd;
    bool owned;
};

ErrorCode ErrnoCode(int error) {
    return MakeErrorCode(ERROR_MODULE_ERRNO, static_cast<uint16_t>(error));
}

// Reads the file (or standard input for "-") and hands on what each read() returns, at most `chunk`
// bytes: from a pipe, as soon as the writer has written it. An open or read failure is reported as
// an errno code.
ErrorCode ForEachChunk(const std::string& path, uint64_t chunk, const ChunkSink& sink) {
    const Descriptor input(IsStandardInput(path) ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC),
                           !IsStandardInput(path));
    if (input.fd < 0) return ErrnoCode(errno);
    std::vector<uint8_t> buffer(chunk);
    for (;;) {
        const ssize_t got = ::read(input.fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return ErrnoCode(errno);
        if (got == 0) return 0;
        const ErrorCode err = sink(buffer.data(), static_cast<uint64_t>(got));
        if (err != 0) return err;
    }
}

// A stream goes in chunks even without --chunk.
uint64_t ChunkSize(const Options& options, const std::string& path) {
    return options.chunk == 0 && IsStream(path) ? kStandardInputChunk : options.chunk;
}

// What reading the current input cost, for --stats, and the reader of a URL, which lives as long
// as the parser or source that reads through it.
struct InputReads {
    uint64_t reads = 0;
    uint64_t bytes = 0;
};
InputReads inputReads;
std::unique_ptr<mp4index::CountingReader> remoteInput;

// A reader for the URL in remoteInput, or the failure after saying why.
ErrorCode OpenRemote(const std::string& url) {
    std::string problem;
    remoteInput = mp4index::OpenUrl(url, problem);
    if (remoteInput) return 0;
    std::fprintf(stderr, "mp4index: %s: %s\n", url.c_str(), problem.c_str());
    return DataSourceError(DS_ERR_OPEN_FAILED);
}

void NoteReads(const ReadStats& stats) {
    inputReads.reads = remoteInput ? remoteInput->Requests() : stats.reads;
    inputReads.bytes = remoteInput ? remoteInput->BytesReceived() : stats.bytes;
}

ErrorCode FeedParser(MP4Parser& parser, const Options& options, const std::string& path) {
    const uint64_t chunk = ChunkSize(options, path);
    if (mp4index::IsUrl(path)) {
        const ErrorCode err = OpenRemote(path);
        if (err != 0) return err;
        const ErrorCode fed = parser.FeedPull(*remoteInput, PullOptions());
        NoteReads(parser.GetReadStats());
        const std::string why =
            parser.GetReadFailureText()[0] != '\0' ? parser.GetReadFailureText() : remoteInput->LastError();
        if (fed != 0 && !why.empty()) std::fprintf(stderr, "mp4index: %s: %s\n", path.c_str(), why.c_str());
        return fed;
    }
    if (chunk == 0) {
        const ErrorCode fed = parser.FeedFile(path);
        NoteReads(parser.GetReadStats());
        return fed;
    }
    parser.FeedDataBegin();
    const ErrorCode err = ForEachChunk(path, chunk, [&parser](const uint8_t* data, uint64_t length) {
        ++inputReads.reads;
        inputReads.bytes += length;
        return parser.FeedDataChunk(data, length);
    });
    return err != 0 ? err : parser.FeedDataEnd();
}

const vexo::mp4parser::InputRules& RulesOf(const Options& options) {
    return *vexo::mp4parser::FindRules(options.rules);
}

// Why a failed input failed, as the Java binding's reason and detail say it: from a source holding it.
diagnosis_t Diagnose(ErrorCode err, const Options& options, DataSource& source) {
    return vexo::mp4parser::DiagnoseInput(err, source, RulesOf(options));
}

// From the parser's own copy of an input fed in chunks (bytes a followed stream let go of cannot
// be read, which leaves the code alone), or from the file by path.
diagnosis_t Diagnose(ErrorCode err, const Options& options, const std::string& path, MP4Parser& parser) {
    if (remoteInput) {
        ErrorCode openErr = 0;
        std::unique_ptr<DataSource> source(CreatePullSource(*remoteInput, PullOptions(), &openErr));
        return source ? Diagnose(err, options, *source) : diagnosis_t();
    }
    if (ChunkSize(options, path) == 0 || (options.output == Output::kFollow && !IsStream(path))) {
        ErrorCode openErr = 0;
        std::unique_ptr<DataSource> source(CreateFileSource(path.c_str(), &openErr));
        return source ? Diagnose(err, options, *source) : diagnosis_t();
    }
    // A followed stream lets go of its bytes once a fragment is printed.
    if (options.output == Output::kFollow && parser.GetFirstFragment() + parser.GetFragmentCount() > 0) {
        return diagnosis_t();
    }
    const vexo::mp4parser::InputReader read = [&parser](uint64_t offset, uint64_t length,
                                                        uint8_t* destination) {
        ErrorCode readErr = 0;
        const uint8_t* data = parser.GetData(destination, offset, length, readErr);
        if (data != nullptr && data != destination) std::memcpy(destination, data, length);
        return data != nullptr;
    };
    return vexo::mp4parser::DiagnoseInput(err, parser.GetInternalBufferSize(), read, RulesOf(options));
}

// The tree needs no index: the atoms are read from a source of their own.
ErrorCode PrintTree(const Options& options, const std::string& path, diagnosis_t& why) {
    ErrorCode err = 0;
    const uint64_t chunk = ChunkSize(options, path);
    if (mp4index::IsUrl(path)) {
        err = OpenRemote(path);
        if (err != 0) return err;
    }
    std::unique_ptr<DataSource> source(remoteInput  ? CreatePullSource(*remoteInput, PullOptions(), &err)
                                       : chunk == 0 ? CreateFileSource(path.c_str(), &err)
                                                    : CreateMemorySource(&err));
    if (!source) return err;
    if (chunk != 0) {
        err = ForEachChunk(path, chunk, [&source](const uint8_t* data, uint64_t length) {
            return source->Put(data, length);
        });
        if (err != 0) return err;
    }
    vexo::mp4parser::RootAtom root;
    root.rules = &RulesOf(options);
    err = root.ReadAll(*source);
    if (err == 0) err = source->GetReadFailure();
    NoteReads(source->GetReadStats());
    if (err != 0) {
        why = Diagnose(err, options, *source);
        return err;
    }
    const mp4index::ByteReader read = [&source](uint8_t* destination, uint64_t offset, uint64_t length,
                                                ErrorCode& readErr) {
        return source->GetData(destination, offset, length, &readErr);
    };
    std::fputs(mp4index::AnnotatedTree(root, read).c_str(), stdout);
    NoteReads(source->GetReadStats());
    return 0;
}

// False when the input has no track that --track names, after saying so.
bool HasSelectedTrack(MP4Parser& parser, const Options& options, const std::string& path) {
    if (options.selection.all || parser.GetTrack(options.selection.trackId) != nullptr) return true;
    std::fprintf(stderr, "mp4index: %s: no track of ID %u\n", path.c_str(), options.selection.trackId);
    return false;
}

using ParserPtr = std::unique_ptr<MP4Parser, void (*)(MP4Parser*)>;

// A parser with the chosen rules, or null with err set.
ParserPtr NewParser(const Options& options, ErrorCode& err) {
    ParserPtr parser(MP4Parser::GetInstance(err), &MP4Parser::ReleaseInstance);
    if (parser) err = parser->SetInputRules(options.rules);
    if (err != 0) parser.reset();
    return parser;
}

const ErrorCode kNeedMoreData = vexo::mp4parser::ParserError(vexo::mp4parser::MP4_ERR_NEED_MORE_DATA);

// Prints the frames of the fragments the last parse or update completed. Only the newest fragment
// is kept, and the input before it let go of, so an endless stream runs in bounded memory.
ErrorCode PrintNewFragments(MP4Parser& parser, const Options& options) {
    const vexo::mp4parser::update_t& update = parser.GetLastUpdate();
    if (update.fragmentCount == 0) return 0;
    for (uint64_t f = update.firstFragment; f < update.firstFragment + update.fragmentCount; ++f)
        std::fputs(mp4index::FragmentFrameRows(parser, f, options.selection).c_str(), stdout);
    std::fflush(stdout);
    const uint64_t newest = update.firstFragment + update.fragmentCount - 1;
    parser.DropFragmentsBefore(newest);
    vexo::mp4parser::bounds_t bounds;
    parser.GetFragmentBounds(newest, bounds);
    return parser.ReleaseDataBefore(bounds.offset);
}

// Follows a stream chunk by chunk, to its end.
ErrorCode FollowChunks(MP4Parser& parser, const Options& options, const std::string& path) {
    parser.FeedDataBegin();
    const ErrorCode err =
        ForEachChunk(path, ChunkSize(options, path), [&](const uint8_t* data, uint64_t length) {
            ErrorCode result = parser.FeedDataChunk(data, length);
            if (result == 0) result = parser.FeedDataUpdate();
            // A chunk may end before there is enough to parse, which is no failure here: the next
            // chunk continues. The zero is spelled as an ErrorCode because the return statements
            // of a lambda must all deduce the same type.
            if (result == kNeedMoreData) return ErrorCode(0);
            return result != 0 ? result : PrintNewFragments(parser, options);
        });
    // A stream that never completed a fragment says why.
    return err != 0 ? err : parser.FeedDataEnd();
}

// The file's size now, or `previous` when it cannot be seen.
uint64_t FileSize(const std::string& path, uint64_t previous) {
    struct stat status;
    // Falling back to the previous size makes a file that cannot be seen look unchanged, so it
    // counts towards the idle time instead of causing an update.
    return ::stat(path.c_str(), &status) == 0 ? static_cast<uint64_t>(status.st_size) : previous;
}

// Waits until the file's size changes (true) or it has stayed the same for `idle` seconds (false).
bool WaitForChange(const std::string& path, uint64_t idle, uint64_t& size) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(idle);
    while (std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(kFollowPoll);
        const uint64_t now = FileSize(path, size);
        if (now != size) {
            size = now;
            return true;
        }
    }
    return false;
}

// Follows a file by path as it is written: an update each time its size changes, until it stays
// the same for --idle seconds. A file that shrinks fails the update, and every one after it.
ErrorCode FollowFile(MP4Parser& parser, const Options& options, const std::string& path) {
    // Taken before the parse, so that growth during FeedFile still shows as a change at the first
    // wait.
    uint64_t size = FileSize(path, 0);
    ErrorCode result = parser.FeedFile(path);
    for (;;) {
        // Needing more data is the one error that keeps the loop going, as the file may still be
        // growing.
        if (result != 0 && result != kNeedMoreData) return result;
        if (result == 0) {
            const ErrorCode err = PrintNewFragments(parser, options);
            if (err != 0) return err;
        }
        // While the first parse still needs more data, an input that stops growing fails as a cut one does.
        if (!WaitForChange(path, options.idle, size)) return result;
        result = parser.FeedDataUpdate();
    }
}

// Indexes the input as it comes and prints each fragment's frames once it is complete.
ErrorCode FollowIndex(const Options& options, const std::string& path, bool& printed, diagnosis_t& why) {
    ErrorCode err = 0;
    ParserPtr parser = NewParser(options, err);
    if (!parser) return err;
    std::fputs(mp4index::FrameTableHeader().c_str(), stdout);
    printed = true;
    err = ChunkSize(options, path) != 0 ? FollowChunks(*parser, options, path)
                                        : FollowFile(*parser, options, path);
    if (err != 0) why = Diagnose(err, options, path, *parser);
    return err;
}

ErrorCode PrintIndex(const Options& options, const std::string& path, bool& printed, diagnosis_t& why) {
    ErrorCode err = 0;
    ParserPtr parser = NewParser(options, err);
    if (!parser) return err;
    err = FeedParser(*parser, options, path);
    if (err != 0) {
        why = Diagnose(err, options, path, *parser);
        return err;
    }
    if (!HasSelectedTrack(*parser, options, path)) return 0;
    const std::string text =
        options.output == Output::kFrames ? mp4index::FrameTable(*parser, options.selection)
        : options.output == Output::kJson ? mp4index::IndexJson(*parser, options.selection, path)
                                          : mp4index::TrackTable(*parser, options.selection);
    std::fputs(text.c_str(), stdout);
    printed = true;
    return 0;
}

// Prints one input; false when it failed, after saying why on standard error.
bool PrintOne(const Options& options, const std::string& path) {
    if (options.paths.size() > 1 && options.output != Output::kJson)
        std::printf("==> %s <==\n", path.c_str());
    bool printed = options.output == Output::kTree;
    inputReads = InputReads();
    diagnosis_t why;
    const ErrorCode err = options.output == Output::kTree     ? PrintTree(options, path, why)
                          : options.output == Output::kFollow ? FollowIndex(options, path, printed, why)
                                                              : PrintIndex(options, path, printed, why);
    std::fflush(stdout);
    if (options.stats) {
        std::fprintf(stderr, "mp4index: %s: %llu %s, %llu bytes read\n", path.c_str(),
                     static_cast<unsigned long long>(inputReads.reads),
                     mp4index::IsUrl(path) ? "requests" : "reads",
                     static_cast<unsigned long long>(inputReads.bytes));
    }
    remoteInput.reset();
    if (err != 0) {
        // One line: the code and its text, then what the input shows, as the Java exception says it.
        const std::string shows = why.problem == vexo::mp4parser::InputProblem::None
                                      ? std::string()
                                      : std::string(": ") + InputProblemText(why.problem) + ": " + why.detail;
        std::fprintf(stderr, "mp4index: %s: 0x%08x %s%s\n", path.c_str(), err, GetErrorDescription(err),
                     shows.c_str());
        return false;
    }
    return printed;
}

}  // namespace

// Exits with 0 when every input was printed, 1 when at least one was not, and 2 for a usage error,
// which is found before any input is opened.
int main(int argc, char** argv) {
    Options options;
    std::string problem;
    switch (ParseArguments(argc, argv, options, problem)) {
        case kHelp:
            std::fputs(kUsage, stdout);
            return 0;
        case kVersion:
            std::printf("mp4index %s\n%s\n", GetBuildConstants().version, GetBuildBanner().c_str());
            return 0;
        case kBadUsage:
            std::fprintf(stderr, "mp4index: %s\n%s", problem.c_str(), kUsage);
            return 2;
        case kRun:
            break;
    }
    // Turned on before the first parser is created, so its log lines are covered from the start.
    if (options.log) SetInternalLogging(true);
    bool ok = true;
    // PrintOne stands on the left of && so that it runs for each file even after an earlier one
    // failed.
    for (const std::string& path : options.paths) ok = PrintOne(options, path) && ok;
    return ok ? 0 : 1;
}
