// libcurl easy handles, made alike for every transfer of the daemon.
#ifndef LOGGERWATCH_CURL_H
#define LOGGERWATCH_CURL_H

#include <curl/curl.h>

#include <cstddef>
#include <memory>

namespace Curl {

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
// The one owner of an easy handle: cleaned up when it goes or is reset.
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// A new handle whose whole transfer ends after timeoutSeconds, whose time-outs
// raise no signal (several threads transfer at once) and whose TLS peers are
// verified against the shared trust store (see Trust::use); null when libcurl
// cannot make one.
Easy newTransfer(long timeoutSeconds);

}  // namespace Curl

// libcurl write callback that consumes and discards the page; always takes
// every byte (size * nmemb).
std::size_t write_data(void* ptr, std::size_t size, std::size_t nmemb, void* userdata);

#endif
