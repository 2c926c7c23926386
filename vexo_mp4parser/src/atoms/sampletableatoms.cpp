#include "sampletableatoms.h"

#include <algorithm>
#include <cstring>

#include "common/logging.h"

namespace vexo {
namespace mp4parser {

namespace {

// Checks that `count` entries of `entryBytes` each lie within the box from the cursor on, before
// anything is allocated for them. A count is 32 bits and an entry at most 16 bytes: no overflow.
ErrorCode CheckEntriesFit(DataSource& source, const BaseAtom& atom, uint64_t count, uint64_t entryBytes) {
    return CheckFieldsFit(source, atom, count * entryBytes);
}

// The full-atom header and the entry count, with the entries checked to fit.
ErrorCode ReadEntryCount(DataSource& source, const BaseAtom& atom, version_flags_t& versionFlags,
                         uint64_t entryBytes, uint32_t& count) {
    ErrorCode err = StartFullAtom(source, atom, versionFlags);
    if (err != 0) {
        return err;
    }
    err = CheckFieldsFit(source, atom, 4);
    if (err != 0) {
        return err;
    }
    count = source.ReadUI32();
    return CheckEntriesFit(source, atom, count, entryBytes);
}

// Fills `entries` (records of big-endian 32-bit words only) with one read and a byte swap per word.
template <typename Entry>
void ReadWordRecords(DataSource& source, uint32_t count, TableArray<Entry>& entries) {
    static_assert(sizeof(Entry) % sizeof(uint32_t) == 0, "records of 32-bit words");
    entries.Resize(count);
    const uint64_t bytes = static_cast<uint64_t>(count) * sizeof(Entry);
    uint8_t* data = reinterpret_cast<uint8_t*>(entries.data());
    source.ReadBuffer(data, bytes);
    for (uint64_t at = 0; at < bytes; at += sizeof(uint32_t)) {
        uint32_t word;
        memcpy(&word, data + at, sizeof(word));
        word = __builtin_bswap32(word);
        memcpy(data + at, &word, sizeof(word));
    }
}

ErrorCode RefuseTooManySamples() {
    FATAL("Too many samples in a sample table");
    return RAISE(ParserError(MP4_ERR_TOO_MANY_SAMPLES));
}

}  // namespace

template <typename Entry>
ErrorCode WordTableAtom<Entry>::Read(DataSource& source) {
    uint32_t count = 0;
    ErrorCode err = ReadEntryCount(source, *this, versionFlags, sizeof(Entry), count);
    if (err != 0) {
        return err;
    }
    ReadWordRecords(source, count, entries);
    return 0;
}

template class WordTableAtom<stts_entry_t>;
template class WordTableAtom<ctts_entry_t>;
template class WordTableAtom<stsc_entry_t>;
template class WordTableAtom<uint32_t>;

ErrorCode AtomSTSZ::Read(DataSource& source) {
    ErrorCode err = StartFullAtom(source, *this, versionFlags);
    if (err != 0) {
        return err;
    }
    err = CheckFieldsFit(source, *this, 8);
    if (err != 0) {
        return err;
    }
    if (type == ATOM_STZ2) {
        return ReadCompactSizes(source);
    }
    sampleSize = source.ReadUI32();
    sampleCount = source.ReadUI32();
    // A constant size lists no sizes: the cap and the input's size bound its count instead.
    err = CheckEntriesFit(source, *this, sampleSize == 0 ? sampleCount : 0, sizeof(uint32_t));
    if (err != 0) {
        return err;
    }
    if (sampleCount > kMaxTableSamples) {
        return RefuseTooManySamples();
    }
    // Samples of one size that together outgrow the input describe nothing in it; refused before
    // their frames are reserved.
    if (static_cast<uint64_t>(sampleSize) * sampleCount > source.GetSize()) {
        FATAL("Sample sizes add up past the end of the input");
        return RAISE(ParserError(MP4_ERR_INCORRECT_ATOM_STRUCTURE));
    }
    if (sampleSize == 0) {
        ReadWordRecords(source, sampleCount, sizes);
    }
    return 0;
}

ErrorCode AtomSTSZ::ReadCompactSizes(DataSource& source) {
    const uint8_t fieldSize = static_cast<uint8_t>(source.ReadUI32());  // 24 reserved bits, then the width
    const uint32_t count = source.ReadUI32();
    if (fieldSize != 4 && fieldSize != 8 && fieldSize != 16) {
        return RAISE(ParserError(MP4_ERR_INCORRECT_ATOM_STRUCTURE));
    }
    const uint64_t bytes = (static_cast<uint64_t>(count) * fieldSize + 7) / 8;
    ErrorCode err = CheckEntriesFit(source, *this, bytes, 1);
    if (err != 0) {
        return err;
    }
    if (count > kMaxTableSamples) {
        return RefuseTooManySamples();
    }
    std::vector<uint8_t> packed(bytes);
    source.ReadBuffer(packed.data(), bytes);
    sampleCount = count;
    sizes.Resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        if (fieldSize == 16) {
            sizes[i] = (static_cast<uint32_t>(packed[2 * i]) << 8) | packed[2 * i + 1];
        } else if (fieldSize == 8) {
            sizes[i] = packed[i];
        } else {
            // Two sizes a byte, the first in the high nibble.
            sizes[i] = (i % 2 == 0 ? packed[i / 2] >> 4 : packed[i / 2]) & 0x0F;
        }
    }
    return 0;
}

ErrorCode AtomSTCO::Read(DataSource& source) {
    const bool wide = type == ATOM_CO64;
    uint32_t count = 0;
    ErrorCode err = ReadEntryCount(source, *this, versionFlags, wide ? 8 : 4, count);
    if (err != 0) {
        return err;
    }
    if (wide) {
        ReadWordRecords(source, count, offsets);
        // Each 64-bit offset was swapped as two words: put its high word first.
        for (uint64_t& offset : offsets) {
            offset = (offset << 32) | (offset >> 32);
        }
        return 0;
    }
    TableArray<uint32_t> narrow;
    ReadWordRecords(source, count, narrow);
    offsets.Resize(count);
    std::copy(narrow.begin(), narrow.end(), offsets.begin());
    return 0;
}

}  // namespace mp4parser
}  // namespace vexo
