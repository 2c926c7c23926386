#include "datasourcefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/logging.h"

namespace {

// Largest single pread; the kernel caps a read near 2 GiB anyway.
constexpr uint64_t kMaxReadChunk = 1u << 30;
// The chunks of retained bytes grow with what is retained, from one small mapping to 1 MiB each.
constexpr uint64_t kFirstRetainedChunk = 128 * 1024;
constexpr uint64_t kLargestRetainedChunk = 1024 * 1024;

// Reads up to length bytes at offset, retrying partial and interrupted reads. Stops early only
// at end of file or on an error, leaving errno as the failing call set it (0 at end of file).
uint64_t ReadFully(int fd, uint8_t* pDestination, uint64_t offset, uint64_t length) {
    uint64_t done = 0;
    errno = 0;
    while (done < length) {
        ssize_t got = pread(fd, pDestination + done, std::min(length - done, kMaxReadChunk),
                            static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<uint64_t>(got);
    }
    return done;
}

bool StatFile(int fd, struct stat* pStatus) {
    if (fstat(fd, pStatus) == 0) return true;
    int error = errno;
    FATAL("Unable read the size of file. Error was: (%d) %s", error, strerror(error));
    return false;
}

ErrorCode OpenFailed(const char* path, int error) {
    FATAL("Unable to open file %s. Error was: (%d) %s", path, error, strerror(error));
    return RAISE(DataSourceError(DS_ERR_OPEN_FAILED));
}

}  // namespace

DataSourceFile::DataSourceFile()
    : fd_(-1), cursor_(0), size_(0), windowStart_(0), windowLength_(0), readFailure_(0) {}

DataSourceFile::~DataSourceFile() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    cursor_ = 0;
    size_ = 0;
}

// Non-blocking, and only regular files: a FIFO or a device must never stall the caller.
ErrorCode DataSourceFile::Open(const char* path) {
    if (path[0] == '\0') {
        FATAL("Incorrect file path specified");
        return RAISE(DataSourceError(DS_ERR_OPEN_FAILED));
    }
    fd_ = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return OpenFailed(path, errno);
    struct stat status;
    if (!StatFile(fd_, &status)) {
        FATAL("Unable read the size of file");
        return RAISE(DataSourceError(DS_ERR_OPEN_FAILED));
    }
    if (S_ISDIR(status.st_mode)) return OpenFailed(path, EISDIR);
    if (!S_ISREG(status.st_mode)) return OpenFailed(path, EINVAL);
    size_ = static_cast<uint64_t>(status.st_size);
    window_.resize(kReadWindowSize);
    windowBytes_ = window_.data();
    return 0;
}

const uint8_t* DataSourceFile::GetInternalBuffer() {
    WARN("GetInternalBuffer called on DataSourceFile");
    return nullptr;
}

uint64_t DataSourceFile::GetInternalBufferSize() {
    WARN("GetInternalBufferSize called on DataSourceFile");
    return 0;
}

uint64_t DataSourceFile::GetCursor() {
    return fd_ >= 0 ? cursor_ : 0;
}

void DataSourceFile::SetCursor(uint64_t position) {
    cursor_ = position;
}

uint64_t DataSourceFile::GetSize() {
    return fd_ >= 0 ? size_ : 0;
}

void DataSourceFile::ReadBuffer(uint8_t* pDestination, uint64_t length) {
    ReadAtCursor(pDestination, length);
}

const uint8_t* DataSourceFile::GetData(uint8_t* pDestination, uint64_t offset, uint64_t length,
                                       ErrorCode* pErr) {
    if (RefusesRead("file", pDestination, offset, length, size_, pErr)) return nullptr;
    if (CountedRead(pDestination, offset, length) < length) {
        int error = errno;
        FATAL("read failed. Error was: (%d) %s", error, strerror(error));
        *pErr = RAISE(DataSourceError(DS_ERR_RANGE_NOT_AVAILABLE));
        return nullptr;
    }
    return pDestination;
}

uint8_t DataSourceFile::ReadUI8() {
    return Load<uint8_t>();
}
uint16_t DataSourceFile::ReadUI16() {
    return __builtin_bswap16(Load<uint16_t>());
}
uint32_t DataSourceFile::ReadUI32() {
    return __builtin_bswap32(Load<uint32_t>());
}
uint64_t DataSourceFile::ReadUI64() {
    return __builtin_bswap64(Load<uint64_t>());
}

// A file only grows while it is written; one that shrank lost bytes that the index points to.
ErrorCode DataSourceFile::Refresh() {
    if (readFailure_ != 0 || fd_ < 0) return readFailure_;
    struct stat status;
    if (!StatFile(fd_, &status)) {
        Fail();
        return readFailure_;
    }
    const uint64_t size = static_cast<uint64_t>(status.st_size);
    if (size < size_) {
        errno = 0;
        Fail();
        return readFailure_;
    }
    size_ = size;
    return 0;
}

ErrorCode DataSourceFile::Put(const uint8_t*, uint64_t) {
    return RAISE(DataSourceError(DS_ERR_PUT_NOT_SUPPORTED));
}

template <typename T>
T DataSourceFile::Load() {
    T value;
    ReadAtCursor(reinterpret_cast<uint8_t*>(&value), sizeof(T));
    return value;
}

// Once a read has failed every later read yields zeros, and GetReadFailure tells the caller.
void DataSourceFile::ReadAtCursor(uint8_t* pDestination, uint64_t length) {
    if (length == 0) return;
    if (readFailure_ != 0 || !CopyAtCursor(pDestination, length)) {
        Fail();
        memset(pDestination, 0, length);
    }
    cursor_ += length;
}

// Small reads come from the window; a read larger than the window goes straight to the file.
// errno is 0 after a failure that no system call reported.
bool DataSourceFile::CopyAtCursor(uint8_t* pDestination, uint64_t length) {
    if (cursor_ > size_ || length > size_ - cursor_) {
        errno = 0;
        return false;
    }
    if (!WindowHolds(length)) {
        if (length > kReadWindowSize) {
            return CountedRead(pDestination, cursor_, length) == length;
        }
        if (!Refill(length)) return false;
    }
    memcpy(pDestination, windowBytes_ + (cursor_ - windowStart_), length);
    return true;
}

bool DataSourceFile::WindowHolds(uint64_t length) const {
    return cursor_ >= windowStart_ && cursor_ - windowStart_ <= windowLength_ &&
           length <= windowLength_ - (cursor_ - windowStart_);
}

// A read that goes on from the window takes a whole window more. One after a jump (past an mdat
// body, typically) wants only the next header, so it reads just that instead of media data
// that nobody reads; the atom readers prefetch what they will parse.
bool DataSourceFile::Refill(uint64_t length) {
    bool continues = cursor_ >= windowStart_ && cursor_ - windowStart_ <= windowLength_ && windowLength_ != 0;
    uint64_t wanted = std::max(length, continues ? kReadWindowSize : kJumpRefillSize);
    LoadWindow(cursor_, std::min(wanted, size_ - cursor_));
    return windowStart_ == cursor_ && windowLength_ >= length;
}

const uint8_t* DataSourceFile::PeekAtCursor(uint64_t length) {
    if (readFailure_ != 0 || !WindowHolds(length)) return nullptr;
    return windowBytes_ + (cursor_ - windowStart_);
}

void DataSourceFile::Prefetch(uint64_t offset, uint64_t length) {
    if (fd_ < 0 || readFailure_ != 0 || offset >= size_) return;
    length = std::min(length, size_ - offset);
    if (length > kMaxPrefetchSize) return;
    bool held = offset >= windowStart_ && offset - windowStart_ <= windowLength_ &&
                length <= windowLength_ - (offset - windowStart_);
    if (held) return;
    // Retained ranges are asked for in the order they were kept.
    while (nextRetained_ < retainedRanges_.size() && retainedRanges_[nextRetained_].offset < offset) {
        ++nextRetained_;
    }
    if (nextRetained_ < retainedRanges_.size()) {
        const RetainedRange& kept = retainedRanges_[nextRetained_];
        if (kept.offset == offset && kept.length >= length) {
            windowBytes_ = retained_[kept.chunk].data() + kept.at;
            windowStart_ = offset;
            windowLength_ = kept.length;
            return;
        }
    }
    LoadWindow(offset, length);
}

// Keeps only what the window already holds: retaining never reads.
void DataSourceFile::Retain(uint64_t offset, uint64_t length) {
    if (fd_ < 0 || readFailure_ != 0 || offset >= size_) return;
    length = std::min(length, size_ - offset);
    bool held = offset >= windowStart_ && offset - windowStart_ <= windowLength_ &&
                length <= windowLength_ - (offset - windowStart_);
    if (!held || length == 0) return;
    const uint8_t* bytes = windowBytes_ + (offset - windowStart_);
    if (retained_.empty() || retained_.back().capacity() - retained_.back().size() < length) {
        retained_.emplace_back();
        retained_.back().reserve(
            std::max(length, std::min(kLargestRetainedChunk, std::max(kFirstRetainedChunk, retainedBytes_))));
    }
    bytes_t& chunk = retained_.back();
    retainedRanges_.push_back({offset, length, retained_.size() - 1, chunk.size()});
    chunk.insert(chunk.end(), bytes, bytes + length);
    retainedBytes_ += length;
}

// The kept copies stood in for reads of the file; they were the file's bytes only if it has not
// shrunk since, which a later read would have found out.
void DataSourceFile::ForgetRetained() {
    struct stat status;
    if (!retainedRanges_.empty() && readFailure_ == 0 && fstat(fd_, &status) == 0 &&
        static_cast<uint64_t>(status.st_size) < size_) {
        errno = 0;
        Fail();
    }
    if (windowBytes_ != window_.data()) {
        // The window stood on retained bytes: it holds nothing now.
        windowBytes_ = window_.data();
        windowLength_ = 0;
    }
    std::vector<RetainedRange>().swap(retainedRanges_);
    std::vector<bytes_t>().swap(retained_);
    retainedBytes_ = 0;
    nextRetained_ = 0;
}

// Makes the window [offset, offset + length) with one pread. The bytes of it that the window
// already holds are moved, not read again. A short read leaves the window shorter.
void DataSourceFile::LoadWindow(uint64_t offset, uint64_t length) {
    const bool own = windowBytes_ == window_.data();
    if (window_.size() < length) window_.resize(length);
    if (own) windowBytes_ = window_.data();
    uint64_t kept = 0;
    if (offset >= windowStart_ && offset - windowStart_ < windowLength_) {
        kept = std::min(length, windowLength_ - (offset - windowStart_));
        memmove(window_.data(), windowBytes_ + (offset - windowStart_), kept);
    }
    windowBytes_ = window_.data();
    windowStart_ = offset;
    windowLength_ = kept;
    if (kept < length) {
        windowLength_ += CountedRead(window_.data() + kept, offset + kept, length - kept);
    }
}

uint64_t DataSourceFile::CountedRead(uint8_t* pDestination, uint64_t offset, uint64_t length) {
    const uint64_t got = ReadFully(fd_, pDestination, offset, length);
    ++stats_.reads;
    stats_.bytes += got;
    return got;
}

// Logged once: the file shrank underneath us, or a read went past its end.
void DataSourceFile::Fail() {
    if (readFailure_ != 0) return;
    int error = errno;
    const char* text = error != 0 ? strerror(error) : "Unexpected end of file";
    FATAL("seek/read failed. Error was: (%d) %s", error, text);
    readFailure_ = RAISE(DataSourceError(DS_ERR_RANGE_NOT_AVAILABLE));
}
