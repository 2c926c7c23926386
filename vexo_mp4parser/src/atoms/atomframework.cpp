#include "atomframework.h"

#include "common/logging.h"
#include "common/stringutils.h"

namespace vexo {
namespace mp4parser {

namespace {

// Sizes 2 to 7 (and largesizes 1 to 15) cannot even hold their own header.
constexpr uint64_t kCompactHeaderSize = 8;
constexpr uint64_t kLargeHeaderSize = 16;
constexpr uint64_t kTerminatorSize = 4;
constexpr size_t kFirstChildren = 4;

std::string Indent(uint64_t indent) {
    return std::string(indent * 2, ' ');
}

// QuickTime writers may close a list of children with a 32-bit zero (GStreamer's qtmux in avc1).
bool AtTerminator(DataSource& source, uint64_t end) {
    const uint64_t cursor = source.GetCursor();
    // A cursor past end is ruled out first, since the subtraction would wrap. Four bytes cannot
    // hold a child's header, so this remainder is never a child.
    if (cursor > end || end - cursor != kTerminatorSize || !HasBytesLeft(source, kTerminatorSize)) {
        return false;
    }
    const bool zero = source.ReadUI32() == 0;
    source.SetCursor(cursor);
    return zero;
}

thread_local read_failure_site_t failureSite;

}  // namespace

// A failure inside the site already noted is the same failure passing up: the innermost box stays.
void NoteReadFailure(uint32_t type, uint64_t start, uint64_t size) {
    const bool inside = failureSite.known && failureSite.start >= start && failureSite.start - start < size;
    if (!inside) failureSite = {true, type, start, size};
}

void ForgetReadFailureSite() {
    failureSite = read_failure_site_t();
}

const read_failure_site_t& GetReadFailureSite() {
    return failureSite;
}

std::string BaseAtom::HeaderLine() const {
    return FormatString("%c%c%c%c[%10lu - %-10lu)", static_cast<char>(type >> 24),
                        static_cast<char>(type >> 16), static_cast<char>(type >> 8), static_cast<char>(type),
                        start, start + size);
}

std::string BaseAtom::ToString(uint64_t indent) const {
    return Indent(indent) + HeaderLine();
}

ErrorCode BaseAtom::Read(DataSource&) {
    return 0;
}

ErrorCode BaseAtom::ReadHeader(DataSource& source) {
    if (!HasBytesLeft(source, kCompactHeaderSize)) {
        return RAISE(kNeedMoreData);
    }
    start = source.GetCursor();
    uint32_t compactSize = source.ReadUI32();
    type = source.ReadUI32();
    uint64_t headerSize = kCompactHeaderSize;
    if (compactSize == 1) {
        if (!HasBytesLeft(source, 8)) {
            return RAISE(kNeedMoreData);
        }
        size = source.ReadUI64();
        headerSize = kLargeHeaderSize;
    } else {
        size = compactSize;
    }
    // A size field of 0 is refused here too. A largesize of 24 at start 100 passes, giving
    // dataStart 116 and End() 124.
    if (size < headerSize) {
        return RAISE(ParserError(MP4_ERR_INCORRECT_ATOM_SIZE));
    }
    dataStart = start + headerSize;
    // start <= GetSize() here, so the difference cannot wrap.
    if (size > source.GetSize() - start) {
        // The header may be complete while the body is still arriving, so this asks for more data
        // instead of reporting a bad size.
        return RAISE(kNeedMoreData);
    }
    return 0;
}

ContainerAtom::~ContainerAtom() {
    for (BaseAtom* child : children) {
        delete child;
    }
}

std::string ContainerAtom::ToString(uint64_t indent) const {
    std::string text = BaseAtom::ToString(indent);
    for (const BaseAtom* child : children) {
        text += '\n';
        text += child->ToString(indent + 1);
    }
    return text;
}

ErrorCode ContainerAtom::ReadChildren(DataSource& source) {
    const uint64_t end = End();
    // Most containers hold a few children: one array for them, not one per doubling.
    if (children.capacity() == 0) children.reserve(kFirstChildren);
    do {
        if (rules->containerTerminator && AtTerminator(source, end)) {
            source.SetCursor(end);
            return 0;
        }
        if (end <= source.GetCursor()) {
            return RAISE(ParserError(MP4_ERR_INCORRECT_ATOM_STRUCTURE));
        }
        const uint64_t at = source.GetCursor();
        WillReadChildAt(at, source);
        ErrorCode err = 0;
        BaseAtom* child = CreateAtom(source, err, *rules);
        if (child == nullptr) {
            NoteReadFailure(0, at, 0);
            // This atom lies whole in the input, so a child the input cannot hold runs past it: no
            // more input can mend that, and once it is there the loop says the same.
            return err == kNeedMoreData ? RAISE(ParserError(MP4_ERR_INCORRECT_ATOM_STRUCTURE)) : err;
        }
        child->rules = rules;
        // Set before the child is read, so it can see the boxes above it (a sample entry its handler).
        child->parent = this;
        err = AddChild(child, source);
        if (err != 0) {
            NoteReadFailure(child->type, child->start, child->size);
            delete child;
            return err;
        }
        children.push_back(child);
        source.SetCursor(child->End());
    } while (source.GetCursor() != end);
    return 0;
}

ErrorCode ContainerAtom::ReadBody(DataSource& source, uint64_t skip) {
    source.SetCursor(dataStart);
    ErrorCode err = CheckFieldsFit(source, *this, skip);
    if (err != 0) {
        return err;
    }
    source.SetCursor(dataStart + skip);
    return ReadChildren(source);
}

ErrorCode ReadVersionFlags(DataSource& source, version_flags_t& versionFlags) {
    if (!HasBytesLeft(source, 4)) {
        return RAISE(kNeedMoreData);
    }
    uint32_t word = source.ReadUI32();
    // For example, 0x01000205 gives version 1 and flags 0x205.
    versionFlags.version = static_cast<uint8_t>(word >> 24);
    versionFlags.flags = word & 0x00FFFFFFu;
    return 0;
}

ErrorCode CheckFieldsFit(DataSource& source, const BaseAtom& atom, uint64_t bytes) {
    const uint64_t cursor = source.GetCursor();
    if (cursor > atom.End() || bytes > atom.End() - cursor) {
        return RAISE(ParserError(MP4_ERR_INCORRECT_ATOM_SIZE));
    }
    // Inside the atom is inside the input once ReadHeader accepted it; the source still has its say.
    return HasBytesLeft(source, bytes) ? 0 : RAISE(kNeedMoreData);
}

ErrorCode StartFullAtom(DataSource& source, const BaseAtom& atom, version_flags_t& versionFlags) {
    source.SetCursor(atom.dataStart);
    ErrorCode err = CheckFieldsFit(source, atom, 4);
    if (err != 0) {
        return err;
    }
    return ReadVersionFlags(source, versionFlags);
}

void ReportUnexpectedChild(const ContainerAtom& container, const BaseAtom& child) {
    if (container.rules != nullptr && IsUnneededChild(container.type, child.type, *container.rules)) {
        LOG(LOG_DEBUG, "%s (0x%08x) encountered on %s", child.HeaderLine().c_str(), child.type,
            container.HeaderLine().c_str());
        return;
    }
    WARN("%s (0x%08x) encountered on %s", child.HeaderLine().c_str(), child.type,
         container.HeaderLine().c_str());
}

ErrorCode ApplyChildRules(ContainerAtom& container, BaseAtom& child, DataSource& source,
                          const ChildRule* rules, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (rules[i].type == child.type) {
            return rules[i].read == nullptr ? 0 : rules[i].read(container, child, source);
        }
    }
    // An unlisted child is logged and left unread, but 0 is returned so that it does not stop the
    // parse.
    ReportUnexpectedChild(container, child);
    return 0;
}

ErrorCode RaiseDuplicatedTrackID() {
    FATAL("Duplicated track id");
    return RAISE(ParserError(MP4_ERR_INVALID_TRACK_ID));
}

}  // namespace mp4parser
}  // namespace vexo
