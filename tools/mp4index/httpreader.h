#pragma once
// Remote input for mp4index: an http:// or https:// URL read with range requests over one
// kept-alive connection (libcurl, when the build found it).
#include <cstdint>
#include <memory>
#include <string>

#include "datasourcepull.h"

namespace mp4index {

// True for an http:// or https:// URL.
bool IsUrl(const std::string& path);

// A reader whose requests and bytes received can be asked for.
class CountingReader : public PullReader {
  public:
    virtual uint64_t Requests() const = 0;
    virtual uint64_t BytesReceived() const = 0;
    // What the last failed request met, or an empty text.
    virtual std::string LastError() const = 0;
};

// A reader for the URL, or null with `error` saying why (also in a build without libcurl).
std::unique_ptr<CountingReader> OpenUrl(const std::string& url, std::string& error);

}  // namespace mp4index
