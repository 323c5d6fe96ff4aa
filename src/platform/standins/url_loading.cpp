#include "platform/standins/url_loading.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>
#include <optional>

#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include "platform/os/dynamic_symbols.h"

namespace companion::platform {
namespace {

// The few libcurl entry points used, resolved once.
struct Curl {
    decltype(&::curl_global_init) globalInit = nullptr;
    decltype(&::curl_easy_init) init = nullptr;
    CURLcode (*setopt)(CURL*, CURLoption, ...) = nullptr;
    decltype(&::curl_easy_perform) perform = nullptr;
    CURLcode (*getinfo)(CURL*, CURLINFO, ...) = nullptr;
    decltype(&::curl_easy_cleanup) cleanup = nullptr;
    decltype(&::curl_easy_strerror) strerror = nullptr;
    decltype(&::curl_slist_append) slistAppend = nullptr;
    decltype(&::curl_slist_free_all) slistFree = nullptr;
    decltype(&::curl_url) urlNew = nullptr;
    decltype(&::curl_url_set) urlSet = nullptr;
    decltype(&::curl_url_get) urlGet = nullptr;
    decltype(&::curl_url_cleanup) urlCleanup = nullptr;
    decltype(&::curl_free) free = nullptr;
    decltype(&::curl_easy_header) header = nullptr;
    bool loaded = false;
};

const Curl& curl() {
    static Curl c;
    static std::once_flag once;
    std::call_once(once, [] {
        void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return;
        const bool all =
            resolveSymbol(library, "curl_global_init", c.globalInit) &&
            resolveSymbol(library, "curl_easy_init", c.init) && resolveSymbol(library, "curl_easy_setopt", c.setopt) &&
            resolveSymbol(library, "curl_easy_perform", c.perform) &&
            resolveSymbol(library, "curl_easy_getinfo", c.getinfo) &&
            resolveSymbol(library, "curl_easy_cleanup", c.cleanup) &&
            resolveSymbol(library, "curl_easy_strerror", c.strerror) &&
            resolveSymbol(library, "curl_slist_append", c.slistAppend) &&
            resolveSymbol(library, "curl_slist_free_all", c.slistFree) &&
            resolveSymbol(library, "curl_url", c.urlNew) && resolveSymbol(library, "curl_url_set", c.urlSet) &&
            resolveSymbol(library, "curl_url_get", c.urlGet) &&
            resolveSymbol(library, "curl_url_cleanup", c.urlCleanup) && resolveSymbol(library, "curl_free", c.free) &&
            resolveSymbol(library, "curl_easy_header", c.header);
        c.loaded = all && c.globalInit(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    });
    return c;
}

UrlError errorFor(CURLcode code) {
    switch (code) {
        case CURLE_OK:
            return UrlError::none;
        case CURLE_OPERATION_TIMEDOUT:
            return UrlError::timedOut;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            return UrlError::cannotConnect;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
            return UrlError::secureConnection;
        case CURLE_FILESIZE_EXCEEDED:
            return UrlError::tooLarge;
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return UrlError::badURL;
        default:
            return UrlError::other;
    }
}

// Where a URL leads, as libcurl's own parser reads it (the reading its
// requests follow): scheme, host and port (the scheme's default when none is
// written). A URL with a user name, a password or login options has none.
struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
    bool operator==(const Origin&) const = default;
};

std::optional<Origin> originOf(const Curl& c, const char* url) {
    CURLU* u = c.urlNew();
    if (u == nullptr) return std::nullopt;
    std::optional<Origin> origin;
    if (c.urlSet(u, CURLUPART_URL, url, CURLU_DISALLOW_USER) == CURLUE_OK) {
        Origin o;
        bool all = true;
        for (const auto& [part, out] : {std::pair{CURLUPART_SCHEME, &o.scheme}, std::pair{CURLUPART_HOST, &o.host},
                                        std::pair{CURLUPART_PORT, &o.port}}) {
            char* text = nullptr;
            if (c.urlGet(u, part, &text, CURLU_DEFAULT_PORT) != CURLUE_OK || text == nullptr) {
                all = false;
                break;
            }
            *out = text;
            c.free(text);
        }
        if (all) origin = std::move(o);
    }
    c.urlCleanup(u);
    return origin;
}

bool isRedirectStatus(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Transfer {
    const Curl* curl = nullptr;
    CURL* handle = nullptr;
    const std::function<bool(std::string_view)>* sink = nullptr;
    std::uint64_t maxBytes = 0;
    std::uint64_t bytes = 0;
    bool tooLarge = false;
    bool sinkFailed = false;
    // Downloads: the time allowed without a byte, and when the last came.
    std::chrono::milliseconds stallLimit{0};
    std::chrono::steady_clock::time_point lastProgress = std::chrono::steady_clock::now();
    bool stalled = false;
    // The response of the request under way: known once its body begins.
    std::optional<bool> redirecting;
    std::uint64_t discarded = 0;  // its body, when it redirects

    void beginRequest() {
        redirecting.reset();
        discarded = 0;
        lastProgress = std::chrono::steady_clock::now();
    }
    // A redirect that is to be followed (or refused): its body is not the
    // answer. Read from the headers, since libcurl resolves the location it
    // does not follow only once the response has ended.
    bool isRedirect() {
        if (!redirecting) {
            long status = 0;
            curl_header* location = nullptr;
            curl->getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
            redirecting = isRedirectStatus(status) &&
                          curl->header(handle, "Location", 0, CURLH_HEADER, -1, &location) == CURLHE_OK &&
                          location != nullptr && location->value != nullptr && *location->value != '\0';
        }
        return *redirecting;
    }
};

// Progress callback of downloads: ends a transfer that received nothing for
// the stall limit (libcurl's own low-speed check averages over several
// seconds, so it would fire late).
int progress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(context);
    if (std::chrono::steady_clock::now() - t->lastProgress > t->stallLimit) {
        t->stalled = true;
        return 1;
    }
    return 0;
}

size_t receive(char* data, size_t size, size_t count, void* context) {
    auto* t = static_cast<Transfer*>(context);
    const std::uint64_t n = static_cast<std::uint64_t>(size) * count;
    if (t->isRedirect()) {
        t->discarded += n;
        if (t->discarded > t->maxBytes) {
            t->tooLarge = true;
            return 0;
        }
        t->lastProgress = std::chrono::steady_clock::now();
        return static_cast<size_t>(n);
    }
    if (t->bytes + n > t->maxBytes) {
        t->tooLarge = true;
        return 0;
    }
    if (!(*t->sink)(std::string_view(data, static_cast<std::size_t>(n)))) {
        t->sinkFailed = true;
        return 0;
    }
    t->bytes += n;
    t->lastProgress = std::chrono::steady_clock::now();
    return static_cast<size_t>(n);
}

// One GET and the redirects it is given, one request at a time on one handle
// (so every setting holds for each); each request carries libcurl's minimum
// of headers (Host, Accept). libcurl's own following is off: it would check
// the scheme of each hop, not its host or port.
UrlResponse perform(const UrlRequest& request, const UrlSettings& settings, bool isDownload,
                    const std::function<bool(std::string_view)>& sink) {
    UrlResponse response;
    if (request.url.rfind("https://", 0) != 0) {
        response.error = UrlError::badURL;
        response.errorText = "not an https URL";
        return response;
    }
    const Curl& c = curl();
    if (!c.loaded) {
        response.error = UrlError::unavailable;
        response.errorText = "libcurl cannot be loaded";
        return response;
    }
    const std::optional<Origin> origin = originOf(c, request.url.c_str());
    if (!origin) {
        response.error = UrlError::badURL;
        response.errorText = "not a URL";
        return response;
    }
    CURL* h = c.init();
    if (h == nullptr) {
        response.error = UrlError::unavailable;
        response.errorText = "curl_easy_init failed";
        return response;
    }
    curl_slist* connectTo = nullptr;
    if (!settings.connectTo.empty()) connectTo = c.slistAppend(nullptr, settings.connectTo.c_str());
    Transfer transfer;
    transfer.curl = &c;
    transfer.handle = h;
    transfer.sink = &sink;
    transfer.maxBytes = request.maxBytes;
    const long timeoutMs = static_cast<long>(request.timeout.count());

    c.setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    c.setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    c.setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    c.setopt(h, CURLOPT_PROXY, "");
    c.setopt(h, CURLOPT_NOSIGNAL, 1L);
    c.setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    c.setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings.caFile.empty()) c.setopt(h, CURLOPT_CAINFO, settings.caFile.c_str());
    if (connectTo != nullptr) c.setopt(h, CURLOPT_CONNECT_TO, connectTo);
    c.setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
    if (isDownload) {
        transfer.stallLimit = request.timeout;
        c.setopt(h, CURLOPT_NOPROGRESS, 0L);
        c.setopt(h, CURLOPT_XFERINFOFUNCTION, &progress);
        c.setopt(h, CURLOPT_XFERINFODATA, &transfer);
    }
    c.setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBytes));
    c.setopt(h, CURLOPT_WRITEFUNCTION, &receive);
    c.setopt(h, CURLOPT_WRITEDATA, &transfer);

    const auto deadline = std::chrono::steady_clock::now() + request.timeout;
    std::string url = request.url;
    CURLcode code = CURLE_OK;
    for (int redirects = 0;; ++redirects) {
        c.setopt(h, CURLOPT_URL, url.c_str());
        if (!isDownload) {
            // The time limit is the whole chain's.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                code = CURLE_OPERATION_TIMEDOUT;
                break;
            }
            c.setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        }
        transfer.beginRequest();
        code = c.perform(h);
        if (code != CURLE_OK || !transfer.isRedirect()) break;
        if (redirects == kMaxRedirects) {
            response.error = UrlError::tooManyRedirects;
            response.errorText = "more than " + std::to_string(kMaxRedirects) + " redirects";
            break;
        }
        char* location = nullptr;
        c.getinfo(h, CURLINFO_REDIRECT_URL, &location);
        if (location == nullptr || originOf(c, location) != origin) {
            // The location itself stays out of the log: it may carry credentials.
            response.error = UrlError::redirectRefused;
            response.errorText =
                "a redirect that leaves " + origin->scheme + "://" + origin->host + ":" + origin->port + " refused";
            break;
        }
        url = location;
    }
    long status = 0;
    c.getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    response.statusCode = status;
    response.bytes = transfer.bytes;
    if (response.error != UrlError::none) {
        // Ended by a redirect it would not follow.
    } else if (transfer.tooLarge) {
        response.error = UrlError::tooLarge;
        response.errorText = "the body passed " + std::to_string(request.maxBytes) + " bytes";
    } else if (transfer.sinkFailed) {
        response.error = UrlError::writeFailed;
        response.errorText = "the destination refused the body";
    } else if (transfer.stalled) {
        response.error = UrlError::timedOut;
        response.errorText = "nothing received for " + std::to_string(timeoutMs) + " ms";
    } else if (code != CURLE_OK) {
        response.error = errorFor(code);
        response.errorText = c.strerror(code);
    }
    c.cleanup(h);
    if (connectTo != nullptr) c.slistFree(connectTo);
    return response;
}

}  // namespace

UrlSettings UrlSettings::fromEnvironment() {
    UrlSettings s;
    if (const char* ca = std::getenv("COMPANION_CA_FILE")) s.caFile = ca;
    if (const char* to = std::getenv("COMPANION_CONNECT_TO")) s.connectTo = to;
    return s;
}

UrlResponse loadData(const UrlRequest& request, const UrlSettings& settings) {
    std::string body;
    const std::function<bool(std::string_view)> sink = [&body](std::string_view chunk) {
        body.append(chunk);
        return true;
    };
    UrlResponse response = perform(request, settings, false, sink);
    response.body = std::move(body);
    return response;
}

UrlResponse download(const UrlRequest& request, const UrlSettings& settings,
                     const std::function<bool(std::string_view chunk)>& sink) {
    return perform(request, settings, true, sink);
}

}  // namespace companion::platform
