#pragma once
// The values of the timing fields whose positions the index reports, read back from the input.
#include <cstdint>
#include <functional>
#include <string>

#include "atoms/fragmentatoms.h"
#include "common/errors.h"
#include "mp4records.h"

namespace mp4index {

// Reads length bytes at offset of the input, as MP4Parser::GetData and DataSource::GetData do.
using ByteReader =
    std::function<const uint8_t*(uint8_t* destination, uint64_t offset, uint64_t length, ErrorCode& err)>;

// The big-endian unsigned integer of a field of 1 to 8 bytes; false for an empty or unreadable range.
bool ReadFieldValue(const ByteReader& read, const vexo::mp4parser::bounds_t& field, uint64_t& value);

// The atom tree as RootAtom::ToString prints it, with the range and value of each timing field after
// the line of its atom (mvhd, tkhd, mdhd, mfhd, tfdt).
std::string AnnotatedTree(const vexo::mp4parser::RootAtom& root, const ByteReader& read);

}  // namespace mp4index
