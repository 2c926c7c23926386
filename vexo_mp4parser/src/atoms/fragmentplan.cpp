/*
 * Works out fragment positions ahead of the scan and passes them to the source through PlanReads.
 * AtTopLevel is the entry: a sidx header yields positions by adding up subsegment sizes, while the
 * first moof met without a plan leads to the index at the input's end. Both paths collect into
 * starts_, and planned_ ends the search once a plan counts as final. Data that fails a check ends
 * the parsing quietly, since the scan doesn't depend on the plan.
 */
#include "fragmentplan.h"

#include <algorithm>

namespace vexo {
namespace mp4parser {

namespace {

constexpr uint32_t ATOM_SIDX = FourCC("sidx");
constexpr uint32_t ATOM_MFRA = FourCC("mfra");
constexpr uint32_t ATOM_MFRO = FourCC("mfro");
constexpr uint32_t ATOM_TFRA = FourCC("tfra");
constexpr uint64_t kMfroSize = 16;
// A plan is a hint: past this many listed fragments the scan finds the rest by itself.
constexpr uint32_t kMaxPlannedFragments = 1u << 20;

// offset + length within the source, never overflowing.
bool Within(DataSource& source, uint64_t offset, uint64_t length) {
    const uint64_t size = source.GetSize();
    return offset <= size && length <= size - offset;
}

uint64_t ReadWidth(DataSource& source, bool wide) {
    return wide ? source.ReadUI64() : source.ReadUI32();
}

}  // namespace

void FragmentPlanner::AtTopLevel(DataSource& source, const BaseAtom& header) {
    if (planned_ || !source.PlansReads()) return;
    const uint64_t cursor = source.GetCursor();
    if (header.type == ATOM_SIDX) {
        PlanFromSidx(source, header);
    } else if (header.type == FourCC("moof") && !triedMfra_) {
        // Set before the attempt, so an input with no usable mfra is probed at its end once, not
        // at every moof.
        triedMfra_ = true;
        PlanFromMfra(source);
    }
    // Both planners move the cursor, and the scan goes on from where it was.
    source.SetCursor(cursor);
}

// The subsegments follow the sidx back to back from its first_offset; each starts with a box.
void FragmentPlanner::PlanFromSidx(DataSource& source, const BaseAtom& header) {
    if (!Within(source, header.dataStart, 12) || header.End() < header.dataStart + 12) return;
    source.SetCursor(header.dataStart);
    const bool wide = (source.ReadUI32() >> 24) != 0;
    source.SetCursor(header.dataStart + 12);
    const uint64_t fixed = wide ? 16 + 4 : 8 + 4;
    if (header.End() - source.GetCursor() < fixed) return;
    ReadWidth(source, wide);  // earliest presentation time
    const uint64_t firstOffset = ReadWidth(source, wide);
    source.ReadUI16();  // reserved
    const uint32_t count = source.ReadUI16();
    // Each reference takes 12 bytes; checking them all here lets the loop read without further
    // bounds tests.
    if ((header.End() - source.GetCursor()) / 12 < count) return;
    uint64_t at = header.End();
    if (!Within(source, at, firstOffset)) return;
    at += firstOffset;
    starts_.clear();
    for (uint32_t i = 0; i < count; ++i) {
        // The top bit is the reference type, so only the low 31 bits are the size.
        const uint32_t size = source.ReadUI32() & 0x7FFFFFFFu;
        source.SetCursor(source.GetCursor() + 8);
        if (size == 0 || !Within(source, at, size)) break;
        starts_.push_back(at);
        at += size;
    }
    source.PlanReads(starts_.data(), starts_.size());
    // A sidx per segment lists one subsegment: the next sidx plans again.
    planned_ = count > 1;
}

// The mfro at the end gives the mfra's size; its tfra boxes list each track's moof offsets.
void FragmentPlanner::PlanFromMfra(DataSource& source) {
    const uint64_t size = source.GetSize();
    if (size < kMfroSize) return;
    source.SetCursor(size - kMfroSize);
    if (source.ReadUI32() != kMfroSize || source.ReadUI32() != ATOM_MFRO) return;
    source.ReadUI32();
    const uint64_t mfraSize = source.ReadUI32();
    if (mfraSize < 8 + kMfroSize || mfraSize > size) return;
    const uint64_t mfra = size - mfraSize;
    source.Prefetch(mfra, mfraSize);
    source.SetCursor(mfra);
    if (source.ReadUI32() != mfraSize || source.ReadUI32() != ATOM_MFRA) return;
    starts_.clear();
    uint64_t at = mfra + 8;
    // The subtraction wraps if at has passed the mfro's start: with at == size it gives a huge
    // value, and the second test then ends the loop.
    while (size - kMfroSize - at >= 8 + 16 && at < size - kMfroSize) {
        source.SetCursor(at);
        const uint64_t boxSize = source.ReadUI32();
        const uint32_t type = source.ReadUI32();
        // A size below 8 would not get past the box's own header, and 0 would loop forever.
        if (boxSize < 8 || boxSize > size - at) break;
        if (type == ATOM_TFRA && boxSize >= 24) {
            const bool wide = (source.ReadUI32() >> 24) != 0;
            source.ReadUI32();  // track ID
            const uint32_t lengths = source.ReadUI32();
            const uint32_t entries = source.ReadUI32();
            // Three 2-bit fields each hold a byte length minus one: lengths 0 with 32-bit fields
            // gives 8 + 1 + 1 + 1 = 11 bytes, 0x3F with 64-bit fields 16 + 4 + 4 + 4 = 28.
            const uint64_t entrySize =
                (wide ? 16 : 8) + ((lengths >> 4) & 3) + 1 + ((lengths >> 2) & 3) + 1 + (lengths & 3) + 1;
            if (entries > kMaxPlannedFragments || (boxSize - 24) / entrySize < entries) break;
            for (uint32_t i = 0; i < entries; ++i) {
                const uint64_t entry = source.GetCursor();
                ReadWidth(source, wide);  // time
                const uint64_t moof = ReadWidth(source, wide);
                if (moof < size) starts_.push_back(moof);
                source.SetCursor(entry + entrySize);
            }
        }
        at += boxSize;
    }
    // Tables of several tracks can name the same moof, so the merged list is sorted and each
    // position kept once.
    std::sort(starts_.begin(), starts_.end());
    starts_.erase(std::unique(starts_.begin(), starts_.end()), starts_.end());
    source.PlanReads(starts_.data(), starts_.size());
    planned_ = true;
}

}  // namespace mp4parser
}  // namespace vexo
