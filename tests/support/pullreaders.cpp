/*
 * Serves reads from a byte vector in memory and can spoil them in a chosen way. Both read methods
 * first call Log, which records the request and decides whether it misbehaves, and then copy the
 * bytes and shape the result. The log is guarded by a mutex, so Reads and BytesRead can be called
 * while other threads are reading.
 */
#include "pullreaders.h"

#include <algorithm>
#include <cstring>

namespace testsupport {

const char* MisbehaviourName(Misbehaviour what) {
    static const char* const kNames[] = {"none",         "error",      "ends early", "more than asked",
                                         "size changed", "half reads", "size fails"};
    // The enum value is the index, so the names must stay in the order of the Misbehaviour values,
    // one for each.
    return kNames[static_cast<int>(what)];
}

PullResult MemoryPullReader::Size() {
    PullResult result;
    // This depends on the kind alone, not on failAt_, and the call is not logged.
    if (what_ == Misbehaviour::kSizeFails) {
        result.failed = true;
        result.error = "no such object";
        return result;
    }
    result.bytes = bytes_.size();
    return result;
}

// Logs a read and says how it misbehaves.
Misbehaviour MemoryPullReader::Log(uint64_t offset, uint64_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Reads are numbered from 0, so failAt_ 2 picks the third. Taking the number and adding the
    // entry under one lock gives concurrent reads distinct numbers. kHalf applies to every read,
    // whatever its number.
    const uint64_t index = reads_.size();
    reads_.push_back({offset, length});
    return index == failAt_ || what_ == Misbehaviour::kHalf ? what_ : Misbehaviour::kNone;
}

PullResult MemoryPullReader::ReadRanges(const PullRange* ranges, size_t count) {
    uint64_t total = 0;
    for (size_t i = 0; i < count; ++i) total += ranges[i].length;
    // The whole call counts as one read, logged at the first range's offset with the summed
    // length: ranges of 100 and 50 bytes log 150. count must be at least 1.
    const Misbehaviour what = Log(ranges[0].offset, total);
    PullResult result;
    for (size_t i = 0; i < count; ++i) {
        // The offset is checked first so that the subtraction cannot wrap. Ranges before a bad one
        // have already been copied.
        if (ranges[i].offset > bytes_.size() || ranges[i].length > bytes_.size() - ranges[i].offset)
            return result;
        memcpy(ranges[i].destination, bytes_.data() + ranges[i].offset, ranges[i].length);
    }
    result.bytes = total;
    switch (what) {
        case Misbehaviour::kError:
            result.failed = true;
            result.error = "connection reset";
            break;
        case Misbehaviour::kEndsEarly:
        case Misbehaviour::kHalf:
            // The bytes were all copied above; only the reported count falls short.
            result.bytes = total - 1;
            break;
        case Misbehaviour::kMoreThanAsked:
            result.bytes = total + 1;
            break;
        case Misbehaviour::kSizeChanged:
            result.sizeNow = bytes_.size() + 1;
            break;
        case Misbehaviour::kNone:
        case Misbehaviour::kSizeFails:
            break;
    }
    return result;
}

PullResult MemoryPullReader::Read(uint64_t offset, uint64_t length, uint8_t* destination) {
    PullResult result;
    const Misbehaviour what = Log(offset, length);
    // A read past the end still takes a number in the log.
    if (offset > bytes_.size()) return result;
    const uint64_t available = std::min<uint64_t>(length, bytes_.size() - offset);
    switch (what) {
        case Misbehaviour::kError:
            result.failed = true;
            result.error = "connection reset";
            return result;
        case Misbehaviour::kEndsEarly:
            result.bytes = available / 2;
            memcpy(destination, bytes_.data() + offset, result.bytes);
            result.bytes = 0;  // nothing more comes: the input ended
            return result;
        case Misbehaviour::kMoreThanAsked:
            memcpy(destination, bytes_.data() + offset, available);
            // Only the claimed count is too large; the copy stays within length.
            result.bytes = length + 1;
            return result;
        case Misbehaviour::kSizeChanged:
            result.sizeNow = bytes_.size() + 1;
            break;
        case Misbehaviour::kHalf:
            // At least one byte comes while any are left, so a caller that repeats the read moves
            // on: 9 available give 4, and 1 gives 1.
            result.bytes = std::max<uint64_t>(available / 2, std::min<uint64_t>(available, 1));
            memcpy(destination, bytes_.data() + offset, result.bytes);
            return result;
        case Misbehaviour::kNone:
        case Misbehaviour::kSizeFails:
            break;
    }
    memcpy(destination, bytes_.data() + offset, available);
    result.bytes = available;
    return result;
}

std::vector<MemoryPullReader::Logged> MemoryPullReader::Reads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reads_;
}

uint64_t MemoryPullReader::BytesRead() {
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t total = 0;
    // Each logged read is cut to the input: with 100 bytes, 20 at offset 90 count as 10, and a
    // read at 150 counts as 0. What a spoiled read reported makes no difference.
    for (const Logged& read : reads_)
        total +=
            std::min<uint64_t>(read.length, bytes_.size() - std::min<uint64_t>(read.offset, bytes_.size()));
    return total;
}

}  // namespace testsupport
