/*
 * Adds the timing fields to the printed atom tree by matching text against parsed atoms.
 * Annotations collects the field ranges from the atoms, keyed by atom start; AnnotatedTree then
 * goes through the output of ToString line by line, recovers type and start from each line, and
 * appends the fields found under that start. The values are not taken from the atoms but read
 * again from the input through the ByteReader, which must therefore serve the same input the tree
 * was read from.
 */
#include "fieldvalues.h"

#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

#include "atoms/movieatoms.h"
#include "common/stringutils.h"

using namespace vexo::mp4parser;

namespace mp4index {

namespace {

struct NamedField {
    const char* name;
    bounds_t bounds;
};

// What to print after one atom's line, keyed by the atom's start; the type guards against a
// container and its first child sharing a start.
struct Annotation {
    std::string type;
    std::vector<NamedField> fields;
};

// A track header has no timescale of its own, so tkhd is listed without one; mvhd and mdhd include
// it.
std::vector<NamedField> CmtdFields(const info_cmtd_t& c, bool withTimescale) {
    std::vector<NamedField> fields = {{"creation", c.creation}, {"modification", c.modification}};
    if (withTimescale) fields.push_back({"timescale", c.timescale});
    fields.push_back({"duration", c.duration});
    return fields;
}

void Add(std::map<uint64_t, Annotation>& out, const BaseAtom* atom, const char* type,
         std::vector<NamedField> fields) {
    // Callers test the atom as well, because their arguments already read through it before this
    // check runs. A second atom with the same start would replace the first.
    if (atom != nullptr) out[atom->start] = Annotation{type, std::move(fields)};
}

std::map<uint64_t, Annotation> Annotations(const RootAtom& root) {
    std::map<uint64_t, Annotation> out;
    if (root.moov != nullptr) {
        if (root.moov->mvhd != nullptr)
            Add(out, root.moov->mvhd, "mvhd", CmtdFields(root.moov->mvhd->cmtd.bounds, true));
        for (const auto& entry : root.moov->traks) {
            const AtomTRAK* trak = entry.second;
            if (trak->tkhd != nullptr)
                Add(out, trak->tkhd, "tkhd", CmtdFields(trak->tkhd->cmtdBounds, false));
            if (trak->mdia != nullptr && trak->mdia->mdhd != nullptr)
                Add(out, trak->mdia->mdhd, "mdhd", CmtdFields(trak->mdia->mdhd->cmtd.bounds, true));
        }
    }
    for (const AtomMOOF* moof : root.moofs) {
        if (moof->mfhd != nullptr)
            Add(out, moof->mfhd, "mfhd", {{"sequence_number", moof->mfhd->sequenceNumberBounds}});
        for (const auto& entry : moof->trafs) {
            const AtomTFDT* tfdt = entry.second->tfdt;
            if (tfdt != nullptr)
                Add(out, tfdt, "tfdt", {{"base_media_decode_time", tfdt->baseMediaDecodeTimeBounds}});
        }
    }
    return out;
}

// The range is written as offset and length, not offset and end: a timescale of 1000 in the 4
// bytes at 48 gives " timescale[48, +4)=1000". A field that cannot be read shows "?" and does not
// stop the tree.
std::string FieldText(const ByteReader& read, const NamedField& field) {
    uint64_t value = 0;
    const std::string range =
        FormatString("[%llu, +%llu)", static_cast<unsigned long long>(field.bounds.offset),
                     static_cast<unsigned long long>(field.bounds.size));
    if (!ReadFieldValue(read, field.bounds, value)) return FormatString(" %s%s=?", field.name, range.c_str());
    return FormatString(" %s%s=%llu", field.name, range.c_str(), static_cast<unsigned long long>(value));
}

// The atom type and start of a tree line such as "    mvhd[        36 - 144       )".
bool ParseTreeLine(const std::string& line, std::string& type, uint64_t& start) {
    const size_t first = line.find_first_not_of(' ');
    const size_t bracket = line.find('[');
    if (first == std::string::npos || bracket == std::string::npos || bracket < first) return false;
    type = line.substr(first, bracket - first);
    char* end = nullptr;
    // strtoull skips the padding after the bracket and stops at the blank after the number, so the
    // example line gives "mvhd" and 36. If no digit was read, end stays where parsing began and
    // the line is not an atom line.
    start = std::strtoull(line.c_str() + bracket + 1, &end, 10);
    return end != line.c_str() + bracket + 1;
}

}  // namespace

bool ReadFieldValue(const ByteReader& read, const bounds_t& field, uint64_t& value) {
    // The limit of 8 bytes protects both the local buffer and the 64-bit result.
    if (field.size < 1 || field.size > 8) return false;
    uint8_t bytes[8];
    ErrorCode err = 0;
    const uint8_t* data = read(bytes, field.offset, field.size, err);
    if (data == nullptr || err != 0) return false;
    // value is written only from here on, so a failed read leaves the caller's variable alone. The
    // bytes are taken through the returned pointer, since the reader's type does not promise that
    // it equals the buffer. 00 00 03 e8 gives 1000.
    value = 0;
    for (uint64_t i = 0; i < field.size; ++i) value = value << 8 | data[i];
    return true;
}

std::string AnnotatedTree(const RootAtom& root, const ByteReader& read) {
    const std::map<uint64_t, Annotation> annotations = Annotations(root);
    const std::string tree = root.ToString(0);
    std::string out;
    out.reserve(tree.size() + 64 * annotations.size());
    size_t begin = 0;
    while (begin < tree.size()) {
        size_t end = tree.find('\n', begin);
        if (end == std::string::npos) end = tree.size();
        const std::string line = tree.substr(begin, end - begin);
        out += line;
        std::string type;
        uint64_t start = 0;
        if (ParseTreeLine(line, type, start)) {
            const auto found = annotations.find(start);
            if (found != annotations.end() && found->second.type == type) {
                for (const NamedField& field : found->second.fields) out += FieldText(read, field);
            }
        }
        // A last line without a line break gets none here either; begin then lies past the end,
        // which finishes the loop.
        if (end < tree.size()) out += '\n';
        begin = end + 1;
    }
    return out;
}

}  // namespace mp4index
