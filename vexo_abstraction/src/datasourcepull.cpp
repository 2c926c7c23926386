#include "datasourcepull.h"

#include <algorithm>
#include <cstring>

#include "common/logging.h"
#include "common/stringutils.h"

namespace {

using Clock = std::chrono::steady_clock;

// A read after a jump lands on the next box header; before the first box is retained, this much
// holds a usual moof with the mdat header behind it.
constexpr uint64_t kFirstProbe = 4096;
constexpr uint64_t kMinProbe = 128;
// A read no larger than this measures the round trip; one at least this large, the throughput.
constexpr uint64_t kRoundTripSampleBytes = 64 * 1024;
constexpr uint64_t kThroughputSampleBytes = 1u << 20;
// Below this round trip, reading through media to save requests is not worth its bytes: a local
// or nearby origin answers a request per box faster than it sends the media between them.
constexpr uint64_t kThroughMinRoundTripMicros = 5000;
// Reads through the media only once this many small reads measured the round trip: a cold virtual
// machine's or a new connection's first calls take far longer than the link's round trip.
constexpr size_t kRoundTripSamplesToChoose = 3;
// Until a large read measured it: a modest link.
constexpr double kAssumedBytesPerMicro = 100.0;
// The first read through media, before the reads double.
constexpr uint64_t kFirstThroughRead = 16u << 20;
// A small cursor read keeps this much about it, so that reading the tree again needs no request.
constexpr uint64_t kMemoBytes = 16;
// The recent reads kept besides the retained boxes.
constexpr uint64_t kRecentReads = 4;
// The most ranges one planned read asks for, where the reader takes several (HTTP byte ranges).
constexpr size_t kMaxRangesPerRead = 64;
// Reads through the media in flight at once ahead of the scan: while one sends its bytes, the
// next one's round trip passes.
constexpr size_t kReadsAhead = 2;

uint64_t MicrosSince(Clock::time_point start) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
}

// Calls the reader until length bytes are in, it fails, or it returns nothing; counts the calls.
PullResult ReadLoop(PullReader& reader, uint64_t offset, uint64_t length, uint8_t* pDestination,
                    uint64_t* pCalls) {
    PullResult total;
    while (total.bytes < length) {
        const uint64_t asked = length - total.bytes;
        PullResult part = reader.Read(offset + total.bytes, asked, pDestination + total.bytes);
        ++*pCalls;
        if (part.sizeNow != PullResult::kSizeUnknown) total.sizeNow = part.sizeNow;
        if (part.failed || part.bytes == 0 || part.bytes > asked) {
            total.failed = part.failed;
            total.error = part.error;
            total.bytes = part.bytes > asked ? UINT64_MAX : total.bytes;
            return total;
        }
        total.bytes += part.bytes;
    }
    return total;
}

template <typename Blocks>
const typename Blocks::value_type* FindIn(const Blocks& blocks, uint64_t offset, uint64_t length) {
    for (const auto& block : blocks) {
        if (block.Holds(offset, length)) return &block;
    }
    return nullptr;
}

// Blocks sorted by offset, not overlapping: the last that starts at or before offset.
template <typename Block>
const Block* FindSorted(const std::vector<Block>& blocks, uint64_t offset, uint64_t length) {
    auto after = std::upper_bound(blocks.begin(), blocks.end(), offset,
                                  [](uint64_t at, const Block& block) { return at < block.offset; });
    if (after == blocks.begin()) return nullptr;
    const Block& block = *(after - 1);
    return block.Holds(offset, length) ? &block : nullptr;
}

template <typename Block>
void InsertSorted(std::vector<Block>& blocks, Block block) {
    auto at = std::upper_bound(blocks.begin(), blocks.end(), block.offset,
                               [](uint64_t offset, const Block& b) { return offset < b.offset; });
    blocks.insert(at, std::move(block));
}

}  // namespace

DataSourcePull::DataSourcePull(PullReader& reader, const PullOptions& options)
    : reader_(reader),
      options_(options),
      recentLimit_(kRecentReads * std::max<uint64_t>(options.window, kFirstProbe)),
      probe_(kFirstProbe) {
    options_.window = std::max<uint64_t>(options_.window, kMinProbe);
    options_.maxInFlight = std::max(options_.maxInFlight, 1u);
    options_.maxReadThrough = std::max(options_.maxReadThrough, options_.window);
    roundTripMicros_ = options_.roundTripHintMicros;
}

DataSourcePull::~DataSourcePull() {
    StopWorkers();
}

ErrorCode DataSourcePull::Open() {
    PullResult size = reader_.Size();
    if (size.failed || size.bytes == PullResult::kSizeUnknown) {
        FATAL("Unable to open the input. Error was: %s",
              size.error.empty() ? "its size is unknown" : size.error.c_str());
        return RAISE(DataSourceError(DS_ERR_OPEN_FAILED));
    }
    size_ = size.bytes;
    return 0;
}

const uint8_t* DataSourcePull::GetInternalBuffer() {
    return nullptr;
}

uint64_t DataSourcePull::GetInternalBufferSize() {
    return 0;
}

void DataSourcePull::ReadBuffer(uint8_t* pDestination, uint64_t length) {
    ReadAtCursor(pDestination, length);
}

uint8_t DataSourcePull::ReadUI8() {
    return Load<uint8_t>();
}
uint16_t DataSourcePull::ReadUI16() {
    return __builtin_bswap16(Load<uint16_t>());
}
uint32_t DataSourcePull::ReadUI32() {
    return __builtin_bswap32(Load<uint32_t>());
}
uint64_t DataSourcePull::ReadUI64() {
    return __builtin_bswap64(Load<uint64_t>());
}

template <typename T>
T DataSourcePull::Load() {
    T value;
    ReadAtCursor(reinterpret_cast<uint8_t*>(&value), sizeof(T));
    return value;
}

// As the file source: once a read failed every later read yields zeros, and GetReadFailure says why.
void DataSourcePull::ReadAtCursor(uint8_t* pDestination, uint64_t length) {
    if (length == 0) return;
    const uint8_t* bytes = nullptr;
    if (readFailure_ == 0) {
        if (cursor_ > size_ || length > size_ - cursor_) {
            Fail(FormatString("Read of %llu bytes at %llu lies past the end of the input (%llu bytes)",
                              static_cast<unsigned long long>(length),
                              static_cast<unsigned long long>(cursor_),
                              static_cast<unsigned long long>(size_)));
        } else {
            bytes = Hold(cursor_, length);
        }
    }
    if (bytes != nullptr) {
        memcpy(pDestination, bytes, length);
    } else {
        memset(pDestination, 0, length);
    }
    cursor_ += length;
}

ErrorCode DataSourcePull::Put(const uint8_t*, uint64_t) {
    return RAISE(DataSourceError(DS_ERR_PUT_NOT_SUPPORTED));
}

// A frame's bytes go straight into the caller's buffer, unless the cache holds them already; a
// failure here fails this call only, as on the file source.
const uint8_t* DataSourcePull::GetData(uint8_t* pDestination, uint64_t offset, uint64_t length,
                                       ErrorCode* pErr) {
    if (RefusesRead("pull", pDestination, offset, length, size_, pErr)) return nullptr;
    if (length == 0) return pDestination;
    const uint8_t* held = Find(offset, length);
    if (held != nullptr) {
        memcpy(pDestination, held, length);
        return pDestination;
    }
    const Clock::time_point start = Clock::now();
    uint64_t calls = 0;
    PullResult result = ReadLoop(reader_, offset, length, pDestination, &calls);
    CountReads(calls);
    Measure(result.failed ? 0 : std::min(result.bytes, length), MicrosSince(start));
    const std::string problem = [&]() -> std::string {
        if (result.bytes == UINT64_MAX) return "the reader returned more than asked";
        if (result.failed) return result.error.empty() ? std::string("I/O error") : result.error;
        if (result.bytes < length) return "the input ended early";
        if (result.sizeNow != PullResult::kSizeUnknown && result.sizeNow != size_)
            return "the input's size changed";
        return std::string();
    }();
    if (problem.empty()) {
        stats_.bytes += length;
        return pDestination;
    }
    FATAL("read failed. Error was: %s", problem.c_str());
    *pErr = RAISE(DataSourceError(DS_ERR_RANGE_NOT_AVAILABLE));
    return nullptr;
}

const uint8_t* DataSourcePull::PeekAtCursor(uint64_t length) {
    if (readFailure_ != 0 || cursor_ > size_ || length > size_ - cursor_) return nullptr;
    return Find(cursor_, length);
}

// The box the parser reads next: a miss in it reads up to its end, whatever its size, so a moov
// of any size costs one read.
void DataSourcePull::Prefetch(uint64_t offset, uint64_t length) {
    if (offset >= size_) return;
    hintStart_ = offset;
    hintEnd_ = offset + std::min(length, size_ - offset);
}

// Retaining reads what is missing of the box now: the scan retains each box it will parse, and
// reading it whole here is the one read it costs. A jump's next read is sized from it.
void DataSourcePull::Retain(uint64_t offset, uint64_t length) {
    if (readFailure_ != 0 || offset >= size_) return;
    length = std::min(length, size_ - offset);
    if (length == 0 || FindSorted(retained_, offset, length) != nullptr) return;
    const uint64_t savedStart = hintStart_, savedEnd = hintEnd_;
    hintStart_ = offset;
    hintEnd_ = offset + length;
    const uint8_t* bytes = Hold(offset, length);
    hintStart_ = savedStart;
    hintEnd_ = savedEnd;
    if (bytes == nullptr) return;
    Block kept;
    kept.offset = offset;
    kept.bytes.assign(bytes, bytes + length);
    InsertSorted(retained_, std::move(kept));
    ++retainedBoxes_;
    retainedEnd_ = offset + length;
    probe_ = std::min(std::max(length + length / 4 + 64, kMinProbe), options_.window);
}

// Under mutex_ (or with no workers): a read ahead that the parser did not take still cost its bytes.
// A failure there still ends the feed: a reader that errs once is not trusted with the rest.
void DataSourcePull::CountUnused(const Planned& planned) {
    stats_.reads += planned.calls;
    if (!planned.done) return;
    ++stats_.plannedReads;
    if (planned.ahead) ++stats_.throughReads;
    if (Checked(planned.result, planned.offset, planned.length)) stats_.bytes += planned.length;
}

void DataSourcePull::ForgetRetained() {
    FinishAhead();
    StopWorkers();
    scanned_ = true;
    for (const Planned& planned : planned_) CountUnused(planned);
    std::deque<Planned>().swap(planned_);
    // The first box retained is the moov (it comes before any moof): the index is built from the
    // tree after it is read, and reads the codec configurations in it once more.
    if (!retained_.empty()) {
        moov_ = std::move(retained_.front());
    }
    std::vector<Block>().swap(retained_);
    std::vector<Block>().swap(memo_);
    retainedBoxes_ = 0;
    retainedEnd_ = 0;
    std::deque<Block>().swap(recent_);
    recentBytes_ = 0;
    Block().bytes.swap(first_.bytes);
}

void DataSourcePull::PlanReads(const uint64_t* offsets, size_t count) {
    if (readFailure_ != 0 || count == 0) return;
    std::unique_lock<std::mutex> lock(mutex_);
    uint64_t last = planned_.empty() ? 0 : planned_.back().offset;
    for (size_t i = 0; i < count; ++i) {
        if (offsets[i] >= size_ || (!planned_.empty() && offsets[i] <= last)) continue;
        if (Find(offsets[i], std::min<uint64_t>(kMemoBytes, size_ - offsets[i])) != nullptr) continue;
        Planned next;
        next.offset = offsets[i];
        planned_.push_back(std::move(next));
        last = offsets[i];
    }
    StartWorkers(std::min<unsigned>(options_.maxInFlight, 64));
    IssuePlanned();
}

// Where the reader takes parallel reads and more than one read may be in flight, up to count
// workers. None left in the process (or none could start): the parser's thread reads what no
// worker took, the same reads later; a later plan tries again.
void DataSourcePull::StartWorkers(unsigned count) {
    if (!reader_.ParallelReads() || options_.maxInFlight < 2) return;
    workers_.reserve(count);  // so that a started worker is always kept
    while (workers_.size() < count) {
        vexo::workerpool::WaitingThread worker;
        if (!worker.Start([this] { Worker(); })) break;
        workers_.push_back(std::move(worker));
    }
}

// Reads through the media go out kReadsAhead at a time, each where the one before it ends: they
// arrive while the scan parses the boxes of the one before, and one's round trip passes while
// another sends. Taking one sends the next. The fragments' own list, where there is one, plans
// instead.
void DataSourcePull::ReadAhead(uint64_t from) {
    if (readFailure_ != 0 || scanned_) return;
    std::unique_lock<std::mutex> lock(mutex_);
    for (const Planned& planned : planned_) {
        if (!planned.ahead) return;
    }
    uint64_t at = planned_.empty() ? from : planned_.back().offset + planned_.back().length;
    while (planned_.size() < kReadsAhead && at < size_ && throughLength_ != 0) {
        Planned next;
        next.offset = at;
        next.length = JumpLength(at);
        next.ahead = true;
        at += next.length;
        planned_.push_back(std::move(next));
    }
    StartWorkers(kReadsAhead);
    changed_.notify_all();
}

// The plan's reads ahead are made whether or not the scan came to use them, by a worker or else
// here: a feed costs the same reads however many threads it had.
void DataSourcePull::FinishAhead() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (size_t i = 0; i < planned_.size(); ++i) {
        Planned& planned = planned_[i];
        if (!planned.ahead) continue;
        if (!planned.issued && readFailure_ == 0) RunPlanned(lock, i);
        changed_.wait(lock, [&] { return !planned.issued || planned.done; });
    }
}

// Under mutex_: whether the next planned read is the read ahead that starts at offset.
bool DataSourcePull::AheadAt(uint64_t offset) {
    return !planned_.empty() && planned_.front().ahead && planned_.front().offset == offset;
}

ReadStats DataSourcePull::GetReadStats() {
    std::unique_lock<std::mutex> lock(mutex_);
    return stats_;
}

// The parser's thread writes the counters; under the lock, as GetReadStats reads them.
void DataSourcePull::CountReads(uint64_t calls) {
    std::unique_lock<std::mutex> lock(mutex_);
    stats_.reads += calls;
}

// Under mutex_: gives the planned reads that may be in flight their length, for a worker to take.
// None before a box after the first (the moov) was retained: a probe is sized from a moof.
void DataSourcePull::IssuePlanned() {
    if (retainedBoxes_ < 2) return;
    // Whole batches at a time, so that a worker never takes a batch of one just let in.
    const size_t batch = RangesPerRead();
    const size_t window = size_t(options_.maxInFlight) * batch;
    size_t admitted = 0;
    while (admitted < planned_.size() && planned_[admitted].length != 0) ++admitted;
    while (admitted < planned_.size() && admitted + batch <= window) {
        for (const size_t end = std::min(planned_.size(), admitted + batch); admitted < end; ++admitted) {
            Planned& next = planned_[admitted];
            // Never on into the next fragment: a probe serves one box and the header behind it.
            uint64_t stop =
                admitted + 1 < planned_.size() ? planned_[admitted + 1].offset + kMemoBytes : size_;
            stop = std::min(stop, size_);
            next.length = std::min(probe_, stop - next.offset);
        }
    }
    changed_.notify_all();
}

size_t DataSourcePull::RangesPerRead() const {
    return std::max<size_t>(1, std::min<size_t>(reader_.MaxRangesPerRead(), kMaxRangesPerRead));
}

// Under mutex_, which it releases while reading: the planned reads from `first` on that no one
// took yet, up to the reader's ranges per read, in one call of the reader.
void DataSourcePull::RunPlanned(std::unique_lock<std::mutex>& lock, size_t first) {
    std::vector<Planned*> batch;
    // Reads through the media go one a request, each on its own connection where the reader has several.
    const size_t most = planned_.size() > first && planned_[first].ahead ? 1 : RangesPerRead();
    for (size_t i = first; i < planned_.size() && batch.size() < most; ++i) {
        Planned& next = planned_[i];
        if (next.length == 0 || next.issued) break;
        next.issued = true;
        batch.push_back(&next);
    }
    if (batch.empty()) return;
    std::vector<Block> blocks(batch.size());
    std::vector<PullRange> ranges;
    for (size_t i = 0; i < batch.size(); ++i) {
        ranges.push_back({batch[i]->offset, batch[i]->length, nullptr});
    }
    lock.unlock();
    // Buffers of many MiB are made outside the lock: the parser's thread goes on meanwhile.
    for (size_t i = 0; i < batch.size(); ++i) {
        blocks[i].offset = ranges[i].offset;
        blocks[i].bytes.resize(ranges[i].length);
        ranges[i].destination = blocks[i].bytes.data();
    }
    uint64_t calls = 0;
    const Clock::time_point start = Clock::now();
    PullResult result;
    if (ranges.size() == 1) {
        result = ReadLoop(reader_, ranges[0].offset, ranges[0].length, ranges[0].destination, &calls);
    } else {
        result = reader_.ReadRanges(ranges.data(), ranges.size());
        calls = 1;
        uint64_t total = 0;
        for (const PullRange& range : ranges) total += range.length;
        if (!result.failed && result.bytes != UINT64_MAX && result.bytes > total) result.bytes = UINT64_MAX;
        // The batch stands or falls as one: each range reports all of its bytes or what went wrong.
        if (!result.failed && result.bytes != UINT64_MAX && result.bytes < total) result.bytes = 0;
    }
    const uint64_t micros = MicrosSince(start);
    lock.lock();
    for (size_t i = 0; i < batch.size(); ++i) {
        Planned& planned = *batch[i];
        planned.block = std::move(blocks[i]);
        planned.result = result;
        if (ranges.size() > 1 && !result.failed && result.bytes != 0 && result.bytes != UINT64_MAX) {
            planned.result.bytes = planned.length;
        }
        planned.micros = micros;
        planned.calls = i == 0 ? calls : 0;
        planned.done = true;
    }
    changed_.notify_all();
}

void DataSourcePull::Worker() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        size_t next = 0;
        changed_.wait(lock, [&] {
            if (stopping_) return true;
            for (next = 0; next < planned_.size(); ++next) {
                if (planned_[next].length == 0) return false;
                if (!planned_[next].issued) return true;
            }
            return false;
        });
        if (stopping_) return;
        RunPlanned(lock, next);
    }
}

void DataSourcePull::StopWorkers() {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        stopping_ = true;
        changed_.notify_all();
    }
    workers_.clear();  // joins them
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = false;
}

const uint8_t* DataSourcePull::Find(uint64_t offset, uint64_t length) {
    const Block* block = FindSorted(retained_, offset, length);
    if (block == nullptr) block = FindSorted(memo_, offset, length);
    if (block == nullptr && first_.Holds(offset, length)) block = &first_;
    if (block == nullptr && moov_.Holds(offset, length)) block = &moov_;
    if (block == nullptr) {
        block = FindIn(recent_, offset, length);
        // The tree is read twice; a header read now is kept for the second time, when the read
        // that brought it may be gone.
        if (block != nullptr && length <= kMemoBytes) {
            Memo(offset, block->bytes.data() + (offset - block->offset), block->End() - offset);
        }
    }
    return block == nullptr ? nullptr : block->bytes.data() + (offset - block->offset);
}

void DataSourcePull::Memo(uint64_t offset, const uint8_t* bytes, uint64_t available) {
    auto after = std::upper_bound(memo_.begin(), memo_.end(), offset,
                                  [](uint64_t at, const Block& block) { return at < block.offset; });
    if (after != memo_.begin() && (after - 1)->End() > offset) return;  // overlaps the one before
    const uint64_t end = after == memo_.end() ? UINT64_MAX : after->offset;
    Block memo;
    memo.offset = offset;
    memo.bytes.assign(bytes, bytes + std::min({available, kMemoBytes, end - offset}));
    memo_.insert(after, std::move(memo));
}

const uint8_t* DataSourcePull::Hold(uint64_t offset, uint64_t length) {
    const uint8_t* bytes = Find(offset, length);
    if (bytes != nullptr) return bytes;
    if (!Fetch(offset, length)) return nullptr;
    return Find(offset, length);
}

// What a miss at offset reads: the announced box to its end; a window where the reads go on; after
// a jump, a probe sized to the last box, or a long read through the media when round trips cost
// more than the media between the boxes.
uint64_t DataSourcePull::PlanLength(uint64_t offset, uint64_t need) const {
    uint64_t want;
    if (offset >= hintStart_ && offset < hintEnd_) {
        want = hintEnd_ - offset;
    } else if (!Jumps(offset)) {
        want = options_.window;
    } else {
        want = JumpLength(offset);
    }
    return std::min(std::max(want, need), size_ - offset);
}

// A read that neither starts the input nor goes on from the latest read, nor steps back into it.
bool DataSourcePull::Jumps(uint64_t offset) const {
    if (stats_.reads == 0) return false;
    return offset < lastStart_ || offset > lastEnd_ + kMemoBytes;
}

// Reading through, a rest not much longer than one read is read with it, saving a round trip.
uint64_t DataSourcePull::JumpLength(uint64_t offset) const {
    if (throughLength_ == 0) return probe_;
    const uint64_t rest = size_ - offset;
    return rest - rest / 3 <= throughLength_ ? rest : throughLength_;
}

bool DataSourcePull::Fetch(uint64_t offset, uint64_t need) {
    if (TakePlanned(offset, need)) return readFailure_ == 0;
    if (readFailure_ != 0) return false;
    const bool jump = Jumps(offset);
    if (jump) {
        // The media skipped since the box the scan parsed last (before any, since the latest read)
        // decides this read already: a jump back from the mfro says nothing of the media.
        const uint64_t from = retainedEnd_ != 0 && retainedEnd_ <= offset ? retainedEnd_ : lastEnd_;
        if (offset > from) lastJumpGap_ = offset - from;
        ChoosePlan();
        // A read through the media goes out with the next ones behind it; the scan takes the first.
        if (throughLength_ != 0 && JumpLength(offset) > probe_ && !scanned_ && !Find(offset, 1)) {
            ReadAhead(offset);
            const bool taken = TakePlanned(offset, need);
            if (readFailure_ != 0) return false;
            if (taken) return true;
        }
    }
    const uint64_t want = PlanLength(offset, need);
    Block block;
    block.offset = offset;
    block.bytes.resize(want);
    // What held blocks have of the start is moved, not read again: the one that holds the start,
    // then each read ahead that goes on where the bytes so far end.
    uint64_t kept = 0;
    for (;;) {
        const Block* head = FindIn(recent_, offset + kept, 1);
        if (head == nullptr && first_.Holds(offset + kept, 1)) head = &first_;
        if (head != nullptr) {
            const uint64_t moved = std::min(want - kept, head->End() - (offset + kept));
            memcpy(block.bytes.data() + kept, head->bytes.data() + (offset + kept - head->offset), moved);
            kept += moved;
        }
        if (kept == want) break;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!AheadAt(offset + kept)) break;
        }
        const bool taken = TakePlanned(offset + kept, 1);
        if (readFailure_ != 0) return false;
        if (!taken) break;
    }
    const uint64_t readLength = want - kept;
    const bool through = jump && throughLength_ != 0 && readLength > probe_;
    if (through) ++stats_.throughReads;
    const Clock::time_point start = Clock::now();
    if (!ReadExact(offset + kept, readLength, block.bytes.data() + kept)) return false;
    Measure(readLength, MicrosSince(start));
    lastStart_ = block.offset;
    lastEnd_ = block.End();
    if (offset == 0 && first_.bytes.empty()) first_ = block;
    AddRecent(std::move(block));
    if (through) {
        ChoosePlan();
        ReadAhead(lastEnd_);
    }
    return true;
}

// A read the plan issued for this offset, or a read ahead that holds it: waits for it (or runs it
// here, without workers).
bool DataSourcePull::TakePlanned(uint64_t offset, uint64_t need) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto holds = [&](const Planned& planned) {
        return planned.offset == offset ||
               (planned.ahead && planned.offset < offset && offset - planned.offset < planned.length);
    };
    while (!planned_.empty() && planned_.front().offset < offset && !holds(planned_.front())) {
        // A read ahead the scan went past is still made, as a worker may have made it already:
        // the reads of a feed do not depend on its threads.
        if (planned_.front().ahead && !planned_.front().issued && readFailure_ == 0) RunPlanned(lock, 0);
        changed_.wait(lock, [&] { return !planned_.front().issued || planned_.front().done; });
        CountUnused(planned_.front());
        planned_.pop_front();
    }
    if (planned_.empty() || !holds(planned_.front())) {
        IssuePlanned();
        return false;
    }
    IssuePlanned();
    Planned& front = planned_.front();
    if (front.length == 0) {
        // The plan waits for a probe size: this one read goes on as any other.
        planned_.pop_front();
        return false;
    }
    if (!front.issued) RunPlanned(lock, 0);
    changed_.wait(lock, [&] { return front.done; });
    Planned taken = std::move(front);
    stats_.reads += taken.calls;
    ++stats_.plannedReads;
    if (taken.ahead) ++stats_.throughReads;
    planned_.pop_front();
    IssuePlanned();
    lock.unlock();
    if (!Checked(taken.result, taken.offset, taken.length)) return true;
    stats_.bytes += taken.length;
    Measure(taken.length, taken.micros);
    lastStart_ = taken.block.offset;
    lastEnd_ = taken.block.End();
    // The probe was short of what is read: the usual fetch reads the rest.
    const bool enough = taken.block.End() - offset >= need;
    AddRecent(std::move(taken.block));
    if (taken.ahead) {
        ChoosePlan();
        ReadAhead(lastEnd_);
    }
    return enough;
}

bool DataSourcePull::ReadExact(uint64_t offset, uint64_t length, uint8_t* pDestination) {
    if (length == 0) return true;
    uint64_t calls = 0;
    PullResult result = ReadLoop(reader_, offset, length, pDestination, &calls);
    CountReads(calls);
    if (!Checked(result, offset, length)) return false;
    stats_.bytes += length;
    return true;
}

// Every way a reader can misbehave ends the feed with code 4 and a text that says which.
bool DataSourcePull::Checked(const PullResult& result, uint64_t offset, uint64_t length) {
    const auto at = [&]() {
        return FormatString("Read of %llu bytes at %llu", static_cast<unsigned long long>(length),
                            static_cast<unsigned long long>(offset));
    };
    if (result.bytes == UINT64_MAX) {
        Fail(at() + " returned more bytes than asked");
    } else if (result.failed) {
        Fail(at() + " failed: " + (result.error.empty() ? std::string("I/O error") : result.error));
    } else if (result.bytes < length) {
        Fail(at() + FormatString(" ended after %llu bytes", static_cast<unsigned long long>(result.bytes)));
    } else if (result.sizeNow != PullResult::kSizeUnknown && result.sizeNow != size_) {
        Fail(FormatString("The input's size changed from %llu to %llu bytes",
                          static_cast<unsigned long long>(size_),
                          static_cast<unsigned long long>(result.sizeNow)));
    }
    return readFailure_ == 0;
}

void DataSourcePull::Measure(uint64_t bytes, uint64_t micros) {
    if (bytes == 0) return;
    if (bytes <= kRoundTripSampleBytes && options_.roundTripHintMicros == 0) {
        // The median of the latest small reads: a reader's first calls (a cold virtual machine, a new
        // connection) take longer than a round trip, and one it answers from its own cache far less.
        roundTripSamples_[roundTripCount_++ % kRoundTripSamples] = micros;
        uint64_t sorted[kRoundTripSamples];
        const size_t n = std::min<size_t>(roundTripCount_, kRoundTripSamples);
        std::copy(roundTripSamples_, roundTripSamples_ + n, sorted);
        std::nth_element(sorted, sorted + n / 2, sorted + n);
        roundTripMicros_ = sorted[n / 2];
    } else if (bytes >= kThroughputSampleBytes && micros > roundTripMicros_) {
        bytesPerMicro_ = static_cast<double>(bytes) / static_cast<double>(micros - roundTripMicros_);
    }
}

// Reading on through the media costs its bytes; a request per box costs a round trip each. The
// plan reads through only where a round trip takes longer than the media between two boxes.
void DataSourcePull::ChoosePlan() {
    if (options_.readThrough == ReadThrough::kNever) {
        throughLength_ = 0;
        return;
    }
    if (options_.readThrough == ReadThrough::kAlways) {
        throughLength_ = options_.maxReadThrough;
        return;
    }
    const double rate = bytesPerMicro_ > 0 ? bytesPerMicro_ : kAssumedBytesPerMicro;
    const double gapMicros = static_cast<double>(lastJumpGap_ + probe_) * 1.25 / rate;
    const bool measured = options_.roundTripHintMicros != 0 || roundTripCount_ >= kRoundTripSamplesToChoose;
    if (!measured || roundTripMicros_ < kThroughMinRoundTripMicros ||
        gapMicros >= static_cast<double>(roundTripMicros_)) {
        throughLength_ = 0;
        return;
    }
    // Each read through doubles the last, up to eight round trips' worth of bytes: a read then
    // spends most of its time sending, and a wrong first guess of the rate costs little.
    const double cap = 8.0 * static_cast<double>(roundTripMicros_) * rate;
    const double next = throughLength_ == 0 ? static_cast<double>(kFirstThroughRead) : 2.0 * throughLength_;
    throughLength_ =
        static_cast<uint64_t>(std::min({std::max(std::min(next, cap), static_cast<double>(options_.window)),
                                        static_cast<double>(options_.maxReadThrough)}));
    recentLimit_ = std::max(recentLimit_, 2 * throughLength_);
}

void DataSourcePull::AddRecent(Block block) {
    recentBytes_ += block.bytes.size();
    recent_.push_back(std::move(block));
    while (recent_.size() > 1 && (recentBytes_ > recentLimit_ || recent_.size() > 2 * kRecentReads)) {
        recentBytes_ -= recent_.front().bytes.size();
        recent_.pop_front();
    }
}

// Logged once: the reader failed or misbehaved.
void DataSourcePull::Fail(const std::string& text) {
    if (readFailure_ != 0) return;
    FATAL("seek/read failed. Error was: %s", text.c_str());
    failureText_ = text;
    readFailure_ = RAISE(DataSourceError(DS_ERR_RANGE_NOT_AVAILABLE));
}
