#include "httpreader.h"

#ifdef VEXO_HAVE_CURL
#include <curl/curl.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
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

class CurlReader : public CountingReader {
  public:
    explicit CurlReader(const std::string& url) : url_(url), curl_(curl_easy_init()) {}
    ~CurlReader() override {
        if (curl_ != nullptr) curl_easy_cleanup(curl_);
    }
    CurlReader(const CurlReader&) = delete;
    CurlReader& operator=(const CurlReader&) = delete;

    PullResult Size() override {
        PullResult result;
        first_.resize(kFirstRange);
        const PullResult got = Request(0, kFirstRange, first_.data(), true);
        if (got.failed) return got;
        if (got.bytes > kFirstRange) {
            first_.clear();
            result.failed = true;
            result.error = "the server does not answer range requests";
            return result;
        }
        first_.resize(got.bytes);
        result.bytes = got.sizeNow;
        if (got.sizeNow == PullResult::kSizeUnknown) {
            result.failed = true;
            result.error = "the server sent no size (Content-Range) for a range request";
        }
        return result;
    }

    PullResult Read(uint64_t offset, uint64_t length, uint8_t* destination) override {
        if (offset < first_.size() && length <= first_.size() - offset) {
            memcpy(destination, first_.data() + offset, length);
            PullResult result;
            result.bytes = length;
            return result;
        }
        return Request(offset, length, destination, false);
    }

    uint64_t Requests() const override { return requests_; }
    uint64_t BytesReceived() const override { return received_; }
    std::string LastError() const override { return lastError_; }

  private:
    struct Transfer {
        uint8_t* destination;
        uint64_t length;
        uint64_t got = 0;
        bool tooMuch = false;
        uint64_t total = PullResult::kSizeUnknown;
    };

    static size_t OnBody(char* data, size_t size, size_t count, void* user) {
        Transfer& transfer = *static_cast<Transfer*>(user);
        const uint64_t bytes = static_cast<uint64_t>(size) * count;
        if (bytes > transfer.length - transfer.got) {
            transfer.tooMuch = true;  // a server that ignores the range sends the whole file: stop it
            return 0;
        }
        memcpy(transfer.destination + transfer.got, data, bytes);
        transfer.got += bytes;
        return bytes;
    }

    static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
        Transfer& transfer = *static_cast<Transfer*>(user);
        const std::string line(data, size * count);
        static const char kName[] = "content-range:";
        if (line.size() > sizeof(kName) && strncasecmp(line.c_str(), kName, sizeof(kName) - 1) == 0) {
            const size_t slash = line.find('/');
            if (slash != std::string::npos && line.compare(slash + 1, 1, "*") != 0) {
                transfer.total = std::strtoull(line.c_str() + slash + 1, nullptr, 10);
            }
        }
        return size * count;
    }

    PullResult Request(uint64_t offset, uint64_t length, uint8_t* destination, bool firstRequest) {
        PullResult result;
        if (curl_ == nullptr) {
            result.failed = true;
            result.error = "libcurl could not start";
            return result;
        }
        Transfer transfer{destination, length};
        const std::string range = std::to_string(offset) + "-" + std::to_string(offset + length - 1);
        curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(curl_, CURLOPT_RANGE, range.c_str());
        curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &CurlReader::OnBody);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &CurlReader::OnHeader);
        curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &transfer);
        ++requests_;
        const CURLcode code = curl_easy_perform(curl_);
        received_ += transfer.got;
        long status = 0;
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
        result.bytes = transfer.got;
        result.sizeNow = transfer.total;
        if (transfer.tooMuch || (status == 200 && !firstRequest)) {
            result.bytes = length + 1;  // more than asked: the server did not honour the range
        } else if (code != CURLE_OK) {
            result.failed = true;
            result.error = curl_easy_strerror(code);
        } else if (status == 416 && firstRequest) {
            result.sizeNow = transfer.total;  // an empty file: no byte to send
            result.bytes = 0;
        } else if (status != 206 && !(status == 200 && firstRequest)) {
            result.failed = true;
            result.error = "HTTP status " + std::to_string(status);
        }
        if (status == 200 && firstRequest && !transfer.tooMuch) {
            result.sizeNow = transfer.got;  // the whole file came: it is smaller than the range
        }
        if (result.failed) lastError_ = result.error;
        return result;
    }

    std::string url_;
    CURL* curl_;
    std::vector<uint8_t> first_;
    uint64_t requests_ = 0;
    uint64_t received_ = 0;
    std::string lastError_;
};

}  // namespace

std::unique_ptr<CountingReader> OpenUrl(const std::string& url, std::string& error) {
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
