#ifndef TRUST_H
#define TRUST_H

#include <curl/curl.h>

// One store of trusted certificates for every TLS transfer of the process.
//
// Left to itself, libcurl reads the whole CA bundle into a new store for each
// transfer: about 1 MiB of small allocations and some milliseconds per
// e-mail, and as many stores as transfers run at once. Here the bundle is
// read once, and again only when the file changes (a ca-certificates update).
namespace Trust {

// Makes the transfer verify its peer against the shared store, read from the
// bundle libcurl would have read. Where that cannot be done (libcurl not
// built on OpenSSL, no bundle to read), the transfer keeps libcurl's own way.
void use(CURL* handle);

// How many times the bundle was read so far.
unsigned long loads();

}  // namespace Trust

#endif
