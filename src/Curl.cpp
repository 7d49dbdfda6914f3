#include "Curl.h"

#include "Trust.h"

namespace Curl {

Easy newTransfer(long timeoutSeconds)
{
    Easy handle(curl_easy_init());
    if (!handle) return handle;
    CURL* h = handle.get();
    // A server or uplink that accepts and then stays silent must not hold the caller for ever.
    curl_easy_setopt(h, CURLOPT_TIMEOUT, timeoutSeconds);
    // Several threads transfer at once; a time-out must not use signals.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    Trust::use(h);
    return handle;
}

}  // namespace Curl

std::size_t write_data(void*, std::size_t size, std::size_t nmemb, void*) { return size * nmemb; }
