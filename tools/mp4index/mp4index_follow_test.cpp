// mp4index --follow on a live stream: a writer sends one fragment every 0.2 s through a pipe, and each
// fragment's rows must come out soon after its last byte went in, not with the next read's worth.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// With 20 fragments, rows held back until the end of input would come at least 19 * 200 = 3800 ms
// after the first fragment's last byte, far beyond the allowed delay.
constexpr auto kFragmentInterval = std::chrono::milliseconds(200);
// Generous: the rows of a fragment are owed at once; this only allows for a busy machine.
constexpr auto kAllowedDelay = std::chrono::milliseconds(500);

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Big-endian, as MP4 box sizes are stored. The caller makes sure that four bytes exist at this
// position.
uint32_t U32(const std::vector<uint8_t>& d, size_t at) {
    return (uint32_t{d[at]} << 24) | (uint32_t{d[at + 1]} << 16) | (uint32_t{d[at + 2]} << 8) | d[at + 3];
}

// A piece of the stream to write at once: the header (ftyp, moov), each moof with its mdat, the rest.
struct Piece {
    size_t start;
    size_t end;
    bool fragment;
};

// Walks the top-level boxes by their 32-bit sizes. For ftyp of 24 bytes, moov of 600, moof of 100
// and mdat of 900, the moof at 624 closes {0, 624, false}, and the end of the mdat closes {624,
// 1624, true}.
std::vector<Piece> Pieces(const std::vector<uint8_t>& file) {
    std::vector<Piece> pieces;
    size_t at = 0;
    size_t pieceStart = 0;
    while (at + 8 <= file.size()) {
        const size_t size = U32(file, at);
        const std::string type(file.begin() + at + 4, file.begin() + at + 8);
        // A moof right after the previous fragment has nothing pending before it, so no empty
        // piece is added.
        if (type == "moof" && at > pieceStart) {
            pieces.push_back({pieceStart, at, false});
            pieceStart = at;
        }
        at += size;
        // Here the position is already past the mdat, so the piece includes it. An mdat whose
        // piece does not begin with a moof closes nothing and stays in the pending piece.
        if (type == "mdat" && pieceStart != at &&
            std::string(file.begin() + pieceStart + 4, file.begin() + pieceStart + 8) == "moof") {
            pieces.push_back({pieceStart, at, true});
            pieceStart = at;
        }
    }
    if (pieceStart < file.size()) pieces.push_back({pieceStart, file.size(), false});
    return pieces;
}

// The offset is the second column of a printed row, and the time is that of the read that brought
// its newline.
struct Row {
    uint64_t offset;
    Clock::time_point arrived;
};

// Runs mp4index with the arguments, writing the pieces to its standard input one interval apart;
// returns the frame rows with their arrival times, per piece when its last byte went, the exit status
// and the whole output.
void RunFollower(const std::vector<std::string>& args, const std::vector<uint8_t>& file,
                 const std::vector<Piece>& pieces, std::vector<Row>& rows,
                 std::vector<Clock::time_point>& written, int& status, std::string& text) {
    int in[2];
    int out[2];
    // The fatal assertions return from this function alone and need it to be void, which is why
    // the results go out through references.
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::close(in[0]);
        ::close(in[1]);
        ::close(out[0]);
        ::close(out[1]);
        // execv takes pointers to non-const char and finds the end of the list by the null
        // pointer. The strings belong to args, which lives until the exec replaces the process.
        std::vector<char*> argv{const_cast<char*>(MP4INDEX_PATH)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(MP4INDEX_PATH, argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // Sized before the thread starts, so the writer only fills existing slots; they are read after
    // the join.
    written.assign(pieces.size(), Clock::time_point());
    // Writing needs its own thread: the rows must be read and timed while the input is still going
    // in, and a full output pipe would otherwise block the child and then the writer.
    std::thread writer([&] {
        for (size_t i = 0; i < pieces.size(); ++i) {
            if (i != 0) std::this_thread::sleep_for(kFragmentInterval);
            size_t at = pieces[i].start;
            while (at < pieces[i].end) {
                // A write to a pipe may take only part of the piece, so the rest is written from
                // where it stopped.
                const ssize_t n = ::write(in[1], file.data() + at, pieces[i].end - at);
                if (n <= 0) break;
                at += static_cast<size_t>(n);
            }
            written[i] = Clock::now();
        }
        ::close(in[1]);
    });
    std::string pending;
    char buffer[4096];
    // Ends when the child has closed its output, which works because the parent closed its own
    // copy of the write end above.
    for (;;) {
        const ssize_t n = ::read(out[0], buffer, sizeof(buffer));
        if (n <= 0) break;
        const Clock::time_point now = Clock::now();
        pending.append(buffer, static_cast<size_t>(n));
        text.append(buffer, static_cast<size_t>(n));
        // A read can end in the middle of a line; the tail waits in pending until its newline
        // arrives. Lines completed by the same read share one arrival time.
        size_t newline;
        while ((newline = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            std::istringstream fields(line);
            std::string track;
            uint64_t offset = 0;
            if (fields >> track >> offset) rows.push_back({offset, now});  // not the header line
        }
    }
    // After the join the written times can be read without a race.
    writer.join();
    ::close(out[0]);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
}

TEST(Mp4IndexFollow, PrintsEachFragmentAsSoonAsItIsComplete) {
    const std::vector<uint8_t> file = ReadFile(std::string(VEXO_TEST_DATA_DIR) + "/av_many_fragments.mp4");
    ASSERT_FALSE(file.empty());
    const std::vector<Piece> pieces = Pieces(file);
    size_t fragments = 0;
    for (const Piece& p : pieces) fragments += p.fragment ? 1 : 0;
    // Guards the checks below: if the file split into no fragments, the loop over them would pass
    // without testing anything.
    ASSERT_EQ(fragments, 20u);
    const std::vector<std::vector<std::string>> variants = {
        {"--follow", "-"}, {"--follow", "--chunk", "1000", "-"}, {"--follow", "/dev/stdin"}};
    for (const std::vector<std::string>& args : variants) {
        // Names the variant in failure messages: the two-argument ones by their input, the other
        // by its chunk size.
        const std::string name = args.size() == 2 ? args[1] : "--chunk 1000";
        std::vector<Row> rows;
        std::vector<Clock::time_point> written;
        // Stays -1 if RunFollower stops early, which does not count as a normal exit, so the check
        // after the call fails too.
        int status = -1;
        std::string text;
        RunFollower(args, file, pieces, rows, written, status, text);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name;
        size_t seen = 0;
        for (size_t i = 0; i < pieces.size(); ++i) {
            if (!pieces[i].fragment) continue;
            size_t count = 0;
            for (const Row& row : rows) {
                // A row belongs to the piece whose half-open byte range holds its offset: with
                // pieces {624, 1624} and {1624, 2500}, offset 1624 counts for the second.
                if (row.offset < pieces[i].start || row.offset >= pieces[i].end) continue;
                ++count;
                // Can be negative, which passes: the writer notes its time after write returns,
                // and the child may have answered by then.
                const auto late =
                    std::chrono::duration_cast<std::chrono::milliseconds>(row.arrived - written[i]);
                EXPECT_LE(late.count(), kAllowedDelay.count())
                    << name << ": a row of the fragment at " << pieces[i].start << " came " << late.count()
                    << " ms after its last byte";
            }
            EXPECT_GT(count, 0u) << name << ": no rows for the fragment at " << pieces[i].start;
            seen += count;
        }
        // The pieces do not overlap, so a row counts at most once. A row pointing into the header
        // or the trailing piece leaves the sum short.
        EXPECT_EQ(seen, rows.size()) << name << ": rows outside every fragment";
    }
}

// A pipe by path, without --follow: read as a stream, as "-" is.
TEST(Mp4IndexFollow, APipeByPathIsReadAsAStream) {
    const std::vector<uint8_t> file = ReadFile(std::string(VEXO_TEST_DATA_DIR) + "/av_90000_48000.mp4");
    // A single piece holds the whole file, so it is written without pauses.
    const std::vector<Piece> whole = {{0, file.size(), false}};
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"/dev/stdin"}, {"-"}}) {
        // Filled but not checked here: the track table has a type such as video in its second
        // column, which does not parse as an offset.
        std::vector<Row> rows;
        std::vector<Clock::time_point> written;
        int status = -1;
        std::string text;
        RunFollower(args, file, whole, rows, written, status, text);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << args[0];
        // The inner find ends the header line and the outer one the next line, so only the header
        // and the first track's row are compared.
        EXPECT_EQ(
            text.substr(0, text.find('\n', text.find('\n') + 1) + 1),
            "id\ttype\tcodec\tformat\ttimescale\tframes\tlargest\tduration_s\tcodec_data\n1\tvideo\tavc1."
            "64000b\t160x120\t90000\t50\t3226\t2.021333\t"
            "0164000bffe100196764000bacb41423f2e022000003000200000300641e28554001000468ef0fcbfdf8f800\n")
            << args[0];
    }
}

}  // namespace
