/*
 * Reads a remote file over HTTP with byte-range requests through libcurl; without VEXO_HAVE_CURL,
 * opening a URL just gives an error text. Size fetches the start of the file, learns the total
 * from Content-Range and keeps the bytes, so later reads inside them need no request. Other reads
 * go through Request, which borrows a connection from the idle pool, lets OnHeader and OnBody fill
 * the caller's Transfer, and turns curl code and HTTP status into a PullResult. One mutex guards
 * the pool and the error text and the counters are atomic, but first_ has no lock, so Size must
 * return before parallel reads start.
 */
#include "httpreader.h"

#ifdef VEXO_HAVE_CURL
#include <curl/curl.h>
#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>
#endif

namespace mp4index {

bool IsUrl(const std::string& path) {
    return path.rfind("http://", 0) == 0 || path.rfind("https://", 0) == 0;
}

#ifdef VEXO_HAVE_CURL

namespace {

// The first request asks for this much and keeps it: the size comes with it, and so does the
// first read (the ftyp, and often the whole moov), at no round trip of its own.
constexpr uint64_t kFirstRange = 64 * 1024;
// Large reads through media come in at the rate of the link, not of many small callbacks.
constexpr long kReceiveBuffer = 512 * 1024;

// The most ranges one request asks for: a Range header of this many stays well within a server's
// header limit.
constexpr size_t kRangesPerRequest = 64;
// What a multipart answer may carry besides the bytes: a part header per range, and the last line.
constexpr uint64_t kPartHeaderBytes = 256;

// Parses "bytes FIRST-LAST/TOTAL" (the value of a Content-Range header, or a part's).
bool ParseContentRange(const std::string& value, uint64_t& first, uint64_t& last, uint64_t& total) {
    // Searching, instead of comparing the start, skips the space that HeaderValue leaves after the
    // colon.
    const size_t bytes = value.find("bytes ");
    if (bytes == std::string::npos) return false;
    const char* at = value.c_str() + bytes + 6;
    char* end = nullptr;
    first = std::strtoull(at, &end, 10);
    if (*end != '-') return false;
    last = std::strtoull(end + 1, &end, 10);
    total = *end == '/' && end[1] != '*' ? std::strtoull(end + 1, nullptr, 10) : PullResult::kSizeUnknown;
    // Rejects a backwards range, for which the callers' last - first + 1 would wrap around to a
    // huge length.
    return last >= first;
}

// The name is passed with its colon and compared without regard to case, as HTTP header names
// require. Another header, or one with nothing after the colon, gives an empty text.
std::string HeaderValue(const std::string& line, const char* name) {
    const size_t length = std::strlen(name);
    if (line.size() <= length || strncasecmp(line.c_str(), name, length) != 0) return std::string();
    std::string value = line.substr(length);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    return value;
}

// One connection per thread that reads at a time, each kept alive across its requests.
class CurlReader : public CountingReader {
  public:
    explicit CurlReader(const std::string& url) : url_(url) {}
    // Frees the handles that are back in the pool. One lent to a running request is not among
    // them, so reads must have ended first.
    ~CurlReader() override {
        for (CURL* curl : idle_) curl_easy_cleanup(curl);
    }
    // A copy would hold the same curl handles and clean them up a second time.
    CurlReader(const CurlReader&) = delete;
    CurlReader& operator=(const CurlReader&) = delete;

    PullResult Size() override {
        PullResult result;
        first_.resize(kFirstRange);
        Transfer transfer;
        transfer.into = first_.data();
        transfer.length = kFirstRange;
        const PullResult got = Request("0-" + std::to_string(kFirstRange - 1), transfer, true);
        if (got.failed) return got;
        // Request reports one byte more than asked when the server ignored the range and the file
        // did not fit. A smaller file sent whole with status 200 passes.
        if (got.bytes > kFirstRange) {
            first_.clear();
            result.failed = true;
            result.error = "the server does not answer range requests";
            return result;
        }
        // Read takes first_.size() as the limit of what it may serve, so the unfilled tail has to
        // go. With a 1000-byte file, a read of 20 bytes at 990 then goes to the server instead of
        // returning zeros from the buffer.
        first_.resize(got.bytes);
        result.bytes = got.sizeNow;
        if (got.sizeNow == PullResult::kSizeUnknown) {
            result.failed = true;
            result.error = "the server sent no size (Content-Range) for a range request";
        }
        return result;
    }

    PullResult Read(uint64_t offset, uint64_t length, uint8_t* destination) override {
        // Subtracting after the first test avoids the overflow that offset + length could meet.
        // With 65536 bytes kept, 1000 bytes at 65000 do not fit in the remaining 536, so the whole
        // read is requested.
        if (offset < first_.size() && length <= first_.size() - offset) {
            memcpy(destination, first_.data() + offset, length);
            PullResult result;
            result.bytes = length;
            return result;
        }
        Transfer transfer;
        transfer.into = destination;
        transfer.length = length;
        // HTTP ranges include their last byte: 50 bytes at offset 100 are "100-149". This form
        // needs a length of at least 1.
        return Request(std::to_string(offset) + "-" + std::to_string(offset + length - 1), transfer, false);
    }

    bool ParallelReads() const override { return true; }
    size_t MaxRangesPerRead() const override { return kRangesPerRequest; }

    // One request for all the ranges: the server answers with a multipart body, one part each.
    PullResult ReadRanges(const PullRange* ranges, size_t count) override {
        std::string rangeList;
        uint64_t total = 0;
        for (size_t i = 0; i < count; ++i) {
            if (i != 0) rangeList += ',';
            rangeList += std::to_string(ranges[i].offset) + "-" +
                         std::to_string(ranges[i].offset + ranges[i].length - 1);
            total += ranges[i].length;
        }
        // Two ranges of 1000 bytes get 2000 + 2 * 256 + 256 = 2768 bytes of room. A longer answer
        // makes OnBody stop the transfer.
        std::vector<uint8_t> body(total + count * kPartHeaderBytes + kPartHeaderBytes);
        Transfer transfer;
        transfer.into = body.data();
        transfer.length = body.size();
        PullResult result = Request(rangeList, transfer, false);
        // Nothing has been copied to the destinations yet; the caller sees the failure or the
        // over-long count as Request gave it.
        if (result.failed || result.bytes > body.size()) return result;
        std::vector<Part> parts;
        // Without a boundary the body is one plain range, placed by the Content-Range of the
        // response itself. If that does not parse, the list stays empty and the loop below reports
        // an early end.
        if (transfer.boundary.empty()) {
            uint64_t first = 0, last = 0, size = 0;
            if (ParseContentRange(transfer.contentRange, first, last, size)) {
                parts.push_back({first, last - first + 1, body.data()});
            }
        } else {
            parts = SplitParts(body.data(), result.bytes, transfer.boundary);
        }
        for (size_t i = 0; i < count; ++i) {
            const Part* covering = nullptr;
            for (const Part& part : parts) {
                // A server may merge ranges or reorder them, so a part has to cover the range, not
                // equal it. For 160-199 inside a part 100-199, the start is 60 bytes in and 40
                // bytes remain, which is just enough; the copy begins at byte 60 of the part.
                if (ranges[i].offset >= part.offset && ranges[i].offset - part.offset <= part.length &&
                    ranges[i].length <= part.length - (ranges[i].offset - part.offset)) {
                    covering = &part;
                    break;
                }
            }
            if (covering == nullptr) {
                result.bytes = 0;  // a range the answer left out: the read ended early
                return result;
            }
            memcpy(ranges[i].destination, covering->bytes + (ranges[i].offset - covering->offset),
                   ranges[i].length);
        }
        // Until here bytes counted the part headers too; the caller compares against the bytes it
        // asked for.
        result.bytes = total;
        return result;
    }

    uint64_t Requests() const override { return requests_; }
    uint64_t BytesReceived() const override { return received_; }
    std::string LastError() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return lastError_;
    }

  private:
    // The state of one request. It lives on the caller's stack and the callbacks reach it through
    // a pointer, so parallel requests share none of it. The memory at into belongs to the caller
    // and must hold length bytes.
    struct Transfer {
        uint8_t* into = nullptr;
        uint64_t length = 0;
        uint64_t got = 0;
        bool tooMuch = false;
        uint64_t total = PullResult::kSizeUnknown;
        std::string contentRange;
        std::string boundary;
    };

    // Points into the body buffer without owning it, so it is valid while that buffer lives.
    struct Part {
        uint64_t offset;
        uint64_t length;
        const uint8_t* bytes;
    };

    // The parts of a multipart/byteranges body: after each "--boundary" line, headers with the
    // part's Content-Range, an empty line, and the part's bytes.
    static std::vector<Part> SplitParts(const uint8_t* body, uint64_t length, const std::string& boundary) {
        std::vector<Part> parts;
        const std::string text(reinterpret_cast<const char*>(body), length);
        const std::string marker = "--" + boundary;
        size_t at = text.find(marker);
        while (at != std::string::npos) {
            const size_t headers = at + marker.size();
            // The closing line is the boundary followed by "--"; no part comes after it.
            if (text.compare(headers, 2, "--") == 0) break;
            const size_t blank = text.find("\r\n\r\n", headers);
            if (blank == std::string::npos) break;
            uint64_t first = 0, last = 0, size = 0;
            const size_t range = text.find("Content-Range:", headers);
            const size_t rangeLower = text.find("content-range:", headers);
            // npos is the largest size_t, so the minimum picks the spelling that was found. A
            // match beyond the blank line belongs to later data, not to this part's headers.
            const size_t found = std::min(range, rangeLower);
            if (found == std::string::npos || found > blank) break;
            const std::string value = text.substr(found + 14, text.find("\r\n", found) - found - 14);
            if (!ParseContentRange(value, first, last, size)) break;
            const uint64_t partLength = last - first + 1;
            const size_t data = blank + 4;
            // A part that claims more bytes than the body has left is dropped, and the parts
            // before it are kept.
            if (partLength > length - data) break;
            parts.push_back({first, partLength, body + data});
            // The search resumes behind the part's bytes, so media data that happens to contain
            // the marker is not taken for a delimiter.
            at = text.find(marker, data + partLength);
        }
        return parts;
    }

    // libcurl delivers the body in pieces, appended here one after another. Returning fewer bytes
    // than offered makes it abort the transfer.
    static size_t OnBody(char* data, size_t size, size_t count, void* user) {
        Transfer& transfer = *static_cast<Transfer*>(user);
        const uint64_t bytes = static_cast<uint64_t>(size) * count;
        if (bytes > transfer.length - transfer.got) {
            transfer.tooMuch = true;  // a server that ignores the range sends the whole file: stop it
            return 0;
        }
        memcpy(transfer.into + transfer.got, data, bytes);
        transfer.got += bytes;
        return bytes;
    }

    // Called for one header line at a time, which has no terminating null. With redirects the
    // headers of the earlier responses pass through here as well.
    static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
        Transfer& transfer = *static_cast<Transfer*>(user);
        const std::string line(data, size * count);
        const std::string range = HeaderValue(line, "content-range:");
        if (!range.empty()) {
            transfer.contentRange = range;
            uint64_t first = 0, last = 0;
            ParseContentRange(range, first, last, transfer.total);
        }
        const std::string type = HeaderValue(line, "content-type:");
        const size_t boundary = type.find("boundary=");
        if (type.find("multipart/byteranges") != std::string::npos && boundary != std::string::npos) {
            transfer.boundary = type.substr(boundary + 9);
        }
        return size * count;
    }

    CURL* Acquire() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!idle_.empty()) {
                CURL* curl = idle_.back();
                idle_.pop_back();
                return curl;
            }
        }
        // Runs outside the lock, since creating a handle touches no shared member. It may return
        // null, which Request checks.
        return curl_easy_init();
    }

    // Handles come back after failed transfers too. New ones are made just when the pool is empty,
    // so it grows no larger than the number of requests that overlapped.
    void Release(CURL* curl) {
        std::lock_guard<std::mutex> lock(mutex_);
        idle_.push_back(curl);
    }

    PullResult Request(const std::string& range, Transfer& transfer, bool firstRequest) {
        PullResult result;
        CURL* curl = Acquire();
        if (curl == nullptr) {
            result.failed = true;
            result.error = "libcurl could not start";
            return result;
        }
        // A pooled handle still carries the options of its previous request, whose Transfer may be
        // gone, so the range and both data pointers must be set again.
        curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        // Keeps libcurl from using signals for its timeouts, which do not work well with several
        // threads.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBuffer);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CurlReader::OnBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &CurlReader::OnHeader);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
        ++requests_;
        const CURLcode code = curl_easy_perform(curl);
        received_ += transfer.got;
        long status = 0;
        // The status must be read before Release, after which another thread may start a transfer
        // on the same handle.
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        Release(curl);
        result.bytes = transfer.got;
        result.sizeNow = transfer.total;
        // Tested before the curl code, because the abort from OnBody arrives as a write error and
        // would otherwise count as a failure. A 200 to a later request is refused even if it fits:
        // its bytes begin at the start of the file, not at the asked offset.
        if (transfer.tooMuch || (status == 200 && !firstRequest)) {
            result.bytes = transfer.length + 1;  // more than asked: the server did not honour the range
        } else if (code != CURLE_OK) {
            result.failed = true;
            result.error = curl_easy_strerror(code);
        } else if (status == 416 && firstRequest) {
            result.bytes = 0;  // an empty file: no byte to send
        } else if (status != 206 && !(status == 200 && firstRequest)) {
            result.failed = true;
            result.error = "HTTP status " + std::to_string(status);
        }
        if (status == 200 && firstRequest && !transfer.tooMuch) {
            result.sizeNow = transfer.got;  // the whole file came: it is smaller than the range
        }
        // An over-long answer is not marked as failed, so it leaves no text here. A later success
        // does not clear the text either.
        if (result.failed) {
            std::lock_guard<std::mutex> lock(mutex_);
            lastError_ = result.error;
        }
        return result;
    }

    std::string url_;
    // The start of the file as Size received it; empty before that, which sends reads to the
    // server.
    std::vector<uint8_t> first_;
    // Mutable, so that the const LastError can lock it.
    mutable std::mutex mutex_;
    std::vector<CURL*> idle_;
    std::atomic<uint64_t> requests_{0};
    std::atomic<uint64_t> received_{0};
    std::string lastError_;
};

}  // namespace

std::unique_ptr<CountingReader> OpenUrl(const std::string& url, std::string& error) {
    // A static local is initialized once even when threads race, and later calls see the same
    // result. No request is made here: an unreachable host shows at the first Size or Read.
    static const CURLcode initialized = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (initialized != CURLE_OK) {
        error = curl_easy_strerror(initialized);
        return nullptr;
    }
    return std::unique_ptr<CountingReader>(new CurlReader(url));
}

#else

std::unique_ptr<CountingReader> OpenUrl(const std::string&, std::string& error) {
    error = "this mp4index was built without libcurl: no http:// or https:// input";
    return nullptr;
}

#endif

}  // namespace mp4index
