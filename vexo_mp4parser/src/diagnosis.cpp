/*
 * Turns a parser error code into a likely cause by walking the input's top-level MP4 boxes,
 * reading no more than 16 bytes per box header. DiagnoseInput first rejects codes it can't
 * explain, then has a Walk gather facts (how the input starts, where moov is, whether it holds
 * mvex, where data stops), and finally tests those facts in a fixed order, so the first match
 * decides. An unreadable input or an unmatched case gives a default diagnosis_t. The lookups at
 * the end map a problem to its fixed name and text through one table.
 */
#include "diagnosis.h"

#include <algorithm>
#include <cstring>

#include "common/stringutils.h"
#include "mp4parser.h"

namespace vexo {
namespace mp4parser {

namespace {

// Box types that begin MP4 files in practice.
const char* const kLeadingTypes[] = {"ftyp", "styp", "moov", "moof", "mdat", "free", "skip", "wide", "sidx",
                                     "uuid", "emsg", "prft", "meta", "pdin", "mfra", "udta", "junk", "pnot"};
// A bound on the boxes walked, so a pathological input cannot keep the diagnosis busy.
constexpr int kMaxBoxes = 1 << 20;

struct ProblemRow {
    InputProblem problem;
    const char* name;
    const char* text;
};

// The None row must stay first, because RowOf falls back to index 0 for a value without a row,
// which yields empty strings rather than a null pointer.
const ProblemRow kProblems[] = {
    {InputProblem::None, "", ""},
    {InputProblem::EmptyInput, "EMPTY_INPUT", "empty file"},
    {InputProblem::NotMp4, "NOT_MP4", "not an MP4 file"},
    {InputProblem::Progressive, "PROGRESSIVE", "progressive MP4 under strict rules"},
    {InputProblem::Truncated, "TRUNCATED", "cut short"},
    {InputProblem::NoMovieHeader, "NO_MOVIE_HEADER", "no movie header"},
};

const ProblemRow& RowOf(InputProblem problem) {
    for (const ProblemRow& row : kProblems) {
        if (row.problem == problem) return row;
    }
    return kProblems[0];
}

bool IsLeadingType(const std::string& type) {
    return std::any_of(std::begin(kLeadingTypes), std::end(kLeadingTypes),
                       [&](const char* t) { return type == t; });
}

// Whether the first bytes of a cut header begin a type that starts MP4 files (none: too short to tell).
bool StartsLeadingType(const std::string& partial) {
    // The emptiness test matters: strncmp over zero characters reports equality, so an empty
    // partial would match every type. With "ft" the comparison covers two characters and finds
    // "ftyp".
    return !partial.empty() &&
           std::any_of(std::begin(kLeadingTypes), std::end(kLeadingTypes),
                       [&](const char* t) { return std::strncmp(t, partial.c_str(), partial.size()) == 0; });
}

// Bytes from 0x80 up fail whether char is signed or not: they are either negative or above 0x7E.
bool Printable(const std::string& type) {
    return std::all_of(type.begin(), type.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

// The four type bytes as text, '?' for a byte that is not printable ASCII (as codes show elsewhere).
std::string TypeText(const uint8_t* bytes, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i)
        text += bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i]) : '?';
    return text;
}

// A box header; `complete` false when the header does not fit, `partialType` then holding the type
// bytes present.
struct BoxHeader {
    bool complete = false;
    std::string type;  // raw bytes, for comparisons
    // Counts the header too, as declared in the box; a declared 0 has already been replaced by the
    // distance to the end of the enclosing range.
    uint64_t size = 0;
    uint64_t headerSize = 8;
    uint64_t offset = 0;
    std::string hex;
    std::string partialType;
    std::string typeText;  // for messages

    // Saturates instead of wrapping, so a huge 64-bit size gives an end beyond the input and not a
    // small offset that would send the walk backwards.
    uint64_t DeclaredEnd() const { return size > UINT64_MAX - offset ? UINT64_MAX : offset + size; }
};

class Walk {
  public:
    Walk(uint64_t size, const InputReader& read) : size_(size), read_(read) {}

    bool Run();  // false when the input could not be read

    bool startsLikeMp4 = false;
    std::string firstBytes;
    // Offset of the first moov, -1 while none was seen. It is also set for a moov that is cut
    // short, with moovComplete left false.
    int64_t moovOffset = -1;
    bool moovComplete = false;
    bool mvex = false;
    bool moof = false;
    std::string cut;

  private:
    bool Header(uint64_t offset, uint64_t end, BoxHeader& box);
    bool HasChild(uint64_t start, uint64_t end, const char* type, bool& found);

    uint64_t size_;
    // Held by reference, so the reader must outlive the Walk.
    const InputReader& read_;
};

// Needs offset <= end, or the subtraction wraps. False means only that the read failed; a header
// that doesn't fit returns true with `complete` false.
bool Walk::Header(uint64_t offset, uint64_t end, BoxHeader& box) {
    const uint64_t available = std::min<uint64_t>(16, end - offset);
    uint8_t bytes[16] = {};
    if (!read_(offset, available, bytes)) return false;
    box = BoxHeader();
    box.offset = offset;
    for (uint64_t i = 0; i < std::min<uint64_t>(8, available); ++i) {
        box.hex += FormatString(i == 0 ? "%02x" : " %02x", bytes[i]);
    }
    if (available < 8) {
        // With 6 bytes left, two type bytes are kept; with 4 or fewer there are none, and a first
        // box like that isn't taken for MP4.
        if (available > 4) box.partialType.assign(reinterpret_cast<const char*>(bytes + 4), available - 4);
        return true;
    }
    uint64_t declared =
        (uint64_t{bytes[0]} << 24) | (uint64_t{bytes[1]} << 16) | (uint64_t{bytes[2]} << 8) | bytes[3];
    box.type.assign(reinterpret_cast<const char*>(bytes + 4), 4);
    box.typeText = TypeText(bytes + 4, 4);
    // A 32-bit size of 1 says the real size follows the type as 64 bits, making the header 16
    // bytes long. If those don't fit, the type moves to partialType, since `type` is filled only
    // for complete headers.
    if (declared == 1) {
        if (available < 16) {
            box.headerSize = 16;
            box.partialType = box.type;
            box.type.clear();
            return true;
        }
        declared = 0;
        for (int i = 8; i < 16; ++i) declared = (declared << 8) | bytes[i];
        box.headerSize = 16;
    } else if (declared == 0) {
        declared = end - offset;  // runs to the end of the input
    }
    box.size = declared;
    box.complete = true;
    return true;
}

// Scans the direct children in [start, end) without descending. A malformed or incomplete child
// ends the scan with `found` false, which isn't a read failure.
bool Walk::HasChild(uint64_t start, uint64_t end, const char* type, bool& found) {
    found = false;
    uint64_t offset = start;
    // Testing offset <= end first keeps end - offset from wrapping when a child claims to reach
    // past its parent. Fewer than 8 trailing bytes can't hold a header and are ignored.
    for (int n = 0; offset <= end && end - offset >= 8 && n < kMaxBoxes; ++n) {
        BoxHeader child;
        if (!Header(offset, end, child)) return false;
        if (!child.complete || child.size < child.headerSize) return true;
        if (child.type == type) {
            found = true;
            return true;
        }
        offset = child.DeclaredEnd();
    }
    return true;
}

bool Walk::Run() {
    uint64_t offset = 0;
    for (int n = 0; offset < size_ && n < kMaxBoxes; ++n) {
        BoxHeader box;
        if (!Header(offset, size_, box)) return false;
        if (n == 0) {
            firstBytes = box.hex;
            // A known type is enough, even if the box runs past the end, so cut files still count
            // as MP4. An unknown printable type must also fit the input: text starting "hello wo"
            // reads as type "o wo" with size 0x68656c6c, about 1.75 GB, and a smaller file is
            // turned down.
            startsLikeMp4 = box.complete
                                ? IsLeadingType(box.type) ||
                                      (Printable(box.type) && box.DeclaredEnd() <= size_ && box.size >= 8)
                                : StartsLeadingType(box.partialType);
            if (!startsLikeMp4) return true;
        }
        if (!box.complete) {
            cut =
                FormatString("the input ends at byte %llu, inside the header of the box at offset %llu",
                             static_cast<unsigned long long>(size_), static_cast<unsigned long long>(offset));
            return true;
        }
        // This also guarantees progress: each box that passes moves the offset on by at least 8
        // bytes.
        if (box.size < box.headerSize) return true;  // a malformed size: the parser's own code tells
        if (box.type == "moof") moof = true;
        // For example, a box at offset 1000 declaring 500 bytes in a 1200-byte input ends at 1500,
        // so 300 are reported missing.
        if (box.DeclaredEnd() > size_) {
            cut = FormatString(
                "the input ends at byte %llu, inside the '%s' box at offset %llu, which declares %llu bytes "
                "(%llu "
                "missing)",
                static_cast<unsigned long long>(size_), box.typeText.c_str(),
                static_cast<unsigned long long>(offset), static_cast<unsigned long long>(box.size),
                static_cast<unsigned long long>(box.DeclaredEnd() - size_));
            if (box.type == "moov" && moovOffset < 0) moovOffset = static_cast<int64_t>(offset);
            return true;
        }
        if (box.type == "moov" && moovOffset < 0) {
            moovOffset = static_cast<int64_t>(offset);
            moovComplete = true;
            // The search starts after the header, which is 8 or 16 bytes long, and runs only for a
            // moov that lies wholly within the input.
            if (!HasChild(offset + box.headerSize, box.DeclaredEnd(), "mvex", mvex)) return false;
        }
        offset = box.DeclaredEnd();
    }
    return true;
}

// The codes whose cause the box structure can show; others speak for themselves once the input is
// known to be MP4 at all.
bool IsStructural(uint16_t local) {
    return local == MP4_ERR_NEED_MORE_DATA || local == MP4_ERR_NOT_IMPLEMENTED ||
           local == MP4_ERR_FRAGMENT_ON_NON_FRAGMENTED || local == MP4_ERR_MISSING_MANDATORY_ATOM;
}

diagnosis_t Found(InputProblem problem, std::string detail) {
    diagnosis_t d;
    d.problem = problem;
    d.detail = std::move(detail);
    return d;
}

}  // namespace

diagnosis_t DiagnoseInput(ErrorCode code, uint64_t size, const InputReader& read, const InputRules& rules) {
    const uint16_t local = static_cast<uint16_t>(code & 0xFFFF);
    // Rebuilding the code from its low 16 bits and comparing shows whether it is one of the
    // parser's own; success and codes outside the covered range get no diagnosis.
    if (code == 0 || code != ParserError(local) || local < MP4_ERR_NOT_IMPLEMENTED ||
        local > MP4_ERR_RANGE_NOT_AVAILABLE) {
        return diagnosis_t();
    }
    // Must come before the walk, which visits no box when the size is 0 and would leave
    // startsLikeMp4 false, giving NotMp4.
    if (size == 0) return Found(InputProblem::EmptyInput, "the input holds no bytes");
    Walk walk(size, read);
    if (!walk.Run()) return diagnosis_t();
    if (!walk.startsLikeMp4) {
        return Found(InputProblem::NotMp4,
                     FormatString("the input (%llu bytes) starts with %s, which is no MP4 box",
                                  static_cast<unsigned long long>(size), walk.firstBytes.c_str()));
    }
    // Placed after the NotMp4 test, so that answer is open to every accepted code, while those
    // below need a structural one.
    if (!IsStructural(local)) return diagnosis_t();
    // Rules that index sample tables read a progressive file: there, its failure has another cause.
    if (!rules.sampleTables && walk.moovOffset >= 0 && walk.moovComplete && !walk.mvex) {
        return Found(
            InputProblem::Progressive,
            FormatString("the moov box at offset %lld declares no mvex: a progressive file, which the "
                         "rules in use refuse",
                         static_cast<long long>(walk.moovOffset)));
    }
    // Comes after the progressive test: under rules without sample tables, a complete moov lacking
    // mvex followed by a cut mdat is reported as Progressive, not Truncated. It precedes the moov
    // test because a missing moov may lie in the part that was cut off.
    if (!walk.cut.empty()) return Found(InputProblem::Truncated, walk.cut);
    if (walk.moovOffset < 0) {
        return Found(InputProblem::NoMovieHeader,
                     walk.moof ? "fragments (moof) but no moov box declaring their tracks" : "no moov box");
    }
    return diagnosis_t();
}

// Adapts a DataSource to the reader form and passes its size along.
diagnosis_t DiagnoseInput(ErrorCode code, DataSource& source, const InputRules& rules) {
    const InputReader read = [&source](uint64_t offset, uint64_t length, uint8_t* destination) {
        ErrorCode err = 0;
        const uint8_t* data = source.GetData(destination, offset, length, &err);
        if (data == nullptr) return false;
        // GetData may return a pointer to memory other than the buffer it was given, but Walk
        // reads only its own buffer, so the bytes are copied over in that case.
        if (data != destination) std::memcpy(destination, data, length);
        return true;
    };
    return DiagnoseInput(code, source.GetSize(), read, rules);
}

const char* InputProblemName(InputProblem problem) {
    return RowOf(problem).name;
}

const char* InputProblemText(InputProblem problem) {
    return RowOf(problem).text;
}

}  // namespace mp4parser
}  // namespace vexo
