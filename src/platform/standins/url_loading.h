// URL loading over HTTPS (libcurl, loaded on first use: most agent starts
// never fetch anything, and linking it would add its thirty-odd libraries to
// every start).
//
// Contracts:
// - Only "https" URLs without a user name or password are fetched (badURL
//   otherwise); no proxy is used and nothing is sent but the request line,
//   the host and "Accept": no cookies, no credentials, no agent string, no
//   referrer.
// - Redirects (301, 302, 303, 307, 308 with a Location) are followed, with a
//   GET, only while they stay on the first URL's scheme, host (letter case
//   included) and port and carry no user name or password; one that leaves
//   ends the request with redirectRefused, and more than kMaxRedirects of
//   them with tooManyRedirects. A redirect's own body is never delivered.
//   The settings below hold for every request of the chain.
// - Peer and host verification are always on. The certificate authorities
//   are the system's, or those of the setting COMPANION_CA_FILE.
// - COMPANION_CONNECT_TO ("HOST:PORT:TO-HOST:TO-PORT", libcurl's connect-to
//   form) reaches a host at another address, still verified under its name.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace companion::platform {

struct UrlSettings {
    std::string caFile;     // empty: the system's authorities
    std::string connectTo;  // empty: none
    // COMPANION_CA_FILE and COMPANION_CONNECT_TO.
    static UrlSettings fromEnvironment();
};

enum class UrlError {
    none,
    unavailable,  // the URL library cannot be loaded
    badURL,       // not an https URL
    timedOut,
    cannotConnect,     // name, connection refused or reset
    secureConnection,  // TLS handshake or certificate
    tooLarge,          // the body passed the bound
    writeFailed,       // the destination refused bytes
    redirectRefused,   // a redirect to another scheme, host or port, or with credentials
    tooManyRedirects,  // more than kMaxRedirects in a row (a loop)
    other,
};

// Redirects followed for one request at most.
constexpr int kMaxRedirects = 5;

struct UrlRequest {
    std::string url;
    // Data: the whole request, redirects included. Downloads: each
    // connection, and any time without a byte (a body may take long, a stall
    // may not).
    std::chrono::milliseconds timeout{15000};
    std::uint64_t maxBytes = 1u << 20;
};

struct UrlResponse {
    UrlError error = UrlError::none;
    std::string errorText;  // the library's words, for the log
    long statusCode = 0;    // of the last response; 0: no HTTP response
    std::string body;       // loadData only
    std::uint64_t bytes = 0;
};

// Fetches the body into memory (at most request.maxBytes).
UrlResponse loadData(const UrlRequest& request, const UrlSettings& settings);

// Streams the body to `sink` chunk by chunk as it arrives (at most
// request.maxBytes in all); a sink that returns false stops the transfer with
// writeFailed.
UrlResponse download(const UrlRequest& request, const UrlSettings& settings,
                     const std::function<bool(std::string_view chunk)>& sink);

}  // namespace companion::platform
