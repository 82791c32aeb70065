/*
 * Performs blocking HTTP exchanges over libcurl and reports failures as the program's own error
 * kinds. A send resolves and checks the address, sets up the easy handle, lets a multi handle
 * drive it while callbacks fill a Transfer, and then builds the response or throws. Handles,
 * options and a mutex live in a shared Impl, so clients made by share() reuse the same connections
 * and take turns. A stop request wakes the waiting exchange from another thread.
 */
#include "core/http_client.hpp"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <mutex>

#include "core/errors.hpp"
#include "core/unicode.hpp"

namespace smoke {
namespace {

// State of one exchange, filled by the callbacks through a raw pointer, so it must stay in place
// until the transfer has ended. The received count is separate from the body's size because a body
// that is not kept still counts against the limit.
struct Transfer {
    CURL* easy = nullptr;
    std::size_t limit = kDefaultBodyLimit;
    bool keep = true;
    std::size_t received = 0;
    std::string body;
    HttpHeaders headers;
    bool too_large = false;
};

// Takes the body as it arrives, never past the call's limit: the transfer ends at the first byte
// beyond it. The buffer grows to what the answer announced, or by doubling, but never beyond the
// limit, so a refused answer never held more than the limit.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    // Since received never exceeds the limit, the subtraction cannot wrap, while adding n to
    // received might. With a limit of 10 and 8 received, a chunk of 3 is refused and one of 2
    // still fits.
    if (n > t->limit - t->received) {
        // Curl reports only a write error for this, so the flag is what lets send() name the real
        // cause.
        t->too_large = true;
        return CURL_WRITEFUNC_ERROR;
    }
    t->received += n;
    if (!t->keep) return n;
    std::size_t needed = t->body.size() + n;
    if (needed > t->body.capacity()) {
        std::size_t want = std::max(needed, 2 * t->body.capacity());
        if (t->body.empty()) {
            // Stays -1 when the answer announces no length. The figure is only a hint: a
            // compressed body can unpack to more, and the doubling then takes over.
            curl_off_t announced = -1;
            curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
            if (announced > 0) want = std::max(want, static_cast<std::size_t>(announced));
        }
        t->body.reserve(std::min(want, t->limit));
    }
    t->body.append(data, n);
    return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // A new status line starts a new header block (redirects, 100 Continue).
    if (line.rfind("HTTP/", 0) == 0) {
        t->headers.clear();
        return n;
    }
    auto colon = line.find(':');
    // Drops lines without a colon, such as the blank one that ends a header block.
    if (colon == std::string_view::npos) return n;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    t->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return n;
}

// The lengths are compared first, so strncasecmp stays within both views, which need not end in a
// zero byte.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Rejects what cannot be a URL before curl sees it, so callers can tell it from a failed request.
void check_url(const std::string& url) {
    auto sep = url.find("://");
    if (sep == std::string::npos) {
        if (url.find(':') != std::string::npos && url.find(':') < url.find('/'))
            throw RequestError("Request URL has an unsupported protocol '" + url.substr(0, url.find(':')) + "://'.");
        throw RequestError("Request URL is missing an 'http://' or 'https://' protocol.");
    }
    std::string scheme = text::ascii_lower(url.substr(0, sep));
    CURLU* h = curl_url();
    // The flag lets the parser accept schemes curl does not know. A well-formed address with a
    // foreign scheme thus reaches the check below and gives a RequestError, while a malformed one
    // gives an InvalidUrlError whatever its scheme.
    CURLUcode rc = curl_url_set(h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    curl_url_cleanup(h);
    if (rc != CURLUE_OK) throw InvalidUrlError("Invalid URL '" + url + "': " + curl_url_strerror(rc));
    if (scheme != "http" && scheme != "https")
        throw RequestError("Request URL has an unsupported protocol '" + scheme + "://'.");
}

[[noreturn]] void throw_for(CURLcode rc, const char* errbuf, const std::string& url) {
    // The buffer holds curl's detailed message when it wrote one; otherwise the general text for
    // the code is used.
    std::string msg = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    switch (rc) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
            throw ConnectError(msg);
        // This code also covers a time-out while connecting, which therefore surfaces as
        // TimeoutError and not as ConnectError.
        case CURLE_OPERATION_TIMEDOUT:
            throw TimeoutError(msg);
        case CURLE_URL_MALFORMAT:
            throw InvalidUrlError("Invalid URL '" + url + "': " + msg);
        default:
            throw RequestError(msg);
    }
}

}  // namespace

// May be called repeatedly and from several threads: the first call does the work, and others
// arriving meanwhile wait for it to finish.
void http_global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Ignores case and returns the first match when a header is repeated. An absent header and one
// with an empty value both give an empty string.
std::string HttpResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return {};
}

void HttpResponse::raise_for_status() const {
    if (!ok()) throw HttpStatusError(status, url);
}

// Uses a larger unit only when it divides the size exactly, so the figure is never rounded: with
// 1024-byte KiB, 1536 stays "1536 bytes".
std::string describe_size(std::size_t bytes) {
    if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
    if (bytes >= kKiB && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

std::string join_url(std::string_view base, std::string_view path) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::string out(base);
    out += '/';
    out.append(path);
    return out;
}

// Shared by all clients that come from one share() chain. The mutex guards the two curl handles;
// the options are set at construction and then only read, so reading them takes no lock.
struct HttpClient::Impl {
    HttpClientOptions options;
    std::mutex mutex;
    CURL* curl = nullptr;
    // The exchange runs in a multi handle of its own so that a stop can wake its wait at once; the
    // multi handle also keeps the connections for reuse.
    CURLM* multi = nullptr;

    // The easy handle is detached and freed before the multi handle it may belong to. Clearing
    // both pointers makes a second call harmless and lets a later send() create new ones.
    void release() {
        if (curl && multi) curl_multi_remove_handle(multi, curl);
        if (curl) curl_easy_cleanup(curl);
        if (multi) curl_multi_cleanup(multi);
        curl = nullptr;
        multi = nullptr;
    }
    ~Impl() { release(); }
};

namespace {

// Wakes the exchange's wait when a stop is requested; runs on the requesting thread.
struct WakeExchange {
    CURLM* multi;
    void operator()() const noexcept { curl_multi_wakeup(multi); }
};

// Drives one transfer to its end, or until a stop. Returns the transfer's code; `stopped` is set
// when a stop ended it first.
CURLcode perform(CURLM* multi, CURL* easy, const StopToken& stop, bool& stopped) {
    stopped = false;
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode result = CURLE_OK;
    {
        // Runs the callback at once if the stop has already been requested. Its destructor waits
        // for a callback running on another thread, so no wake-up reaches the multi handle after
        // this block.
        std::stop_callback wake(stop, WakeExchange{multi});
        for (;;) {
            int running = 0;
            CURLMcode mc = curl_multi_perform(multi, &running);
            bool done = false;
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
                    result = msg->data.result;
                    done = true;
                }
            }
            // Looked at before the stop, so a transfer that has just finished keeps its result
            // even if a stop arrived at the same time.
            if (done) break;
            if (mc != CURLM_OK) {
                result = CURLE_FAILED_INIT;
                break;
            }
            if (stop.stop_requested()) {
                // The result is still CURLE_OK here, so the caller must look at `stopped` before
                // the returned code.
                stopped = true;
                break;
            }
            // Returns on socket activity, curl's own next time-out, or a wake-up from a stop.
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
    }
    // Detaching the easy handle lets the next exchange add it again; its connection can stay in
    // the multi handle's cache.
    curl_multi_remove_handle(multi, easy);
    return result;
}

}  // namespace

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_shared<Impl>()) {
    http_global_init();
    impl_->options = std::move(options);
}

HttpClient::HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The new client holds the same Impl, which lives until its last holder is gone. This lets a
// queued job outlast the client it came from, but sends through either of them run one after
// another.
HttpClient HttpClient::share() const { return HttpClient(impl_); }

HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

const HttpClientOptions& HttpClient::options() const noexcept { return impl_->options; }

std::string HttpClient::resolve(std::string_view url_or_path) const {
    const auto& base = impl_->options.base_url;
    // A full address bypasses the base. Without a base the text is passed on as it is, and send()
    // then rejects it if it has no scheme.
    if (base.empty() || url_or_path.find("://") != std::string_view::npos) return std::string(url_or_path);
    if (impl_->options.join == UrlJoin::concatenate) return base + std::string(url_or_path);
    return join_url(base, url_or_path);
}

void HttpClient::close() {
    // Waits for a running exchange to finish. The client remains usable afterwards, because send()
    // creates missing handles again.
    std::lock_guard lock(impl_->mutex);
    impl_->release();
}

HttpResponse HttpClient::send(const HttpRequest& request) {
    // Held for the whole exchange, since the easy handle can carry only one transfer at a time.
    std::lock_guard lock(impl_->mutex);
    const auto& opt = impl_->options;
    std::string url = resolve(request.url);
    check_url(url);
    // Checked after the lock is taken, so a call that queued behind another one ends here without
    // any network traffic if the stop came meanwhile.
    if (opt.stop.stop_requested()) throw RequestError(HTTP_STOPPED_MESSAGE);

    if (!impl_->multi) impl_->multi = curl_multi_init();
    if (!impl_->curl) impl_->curl = curl_easy_init();
    else curl_easy_reset(impl_->curl);  // the multi handle keeps live connections for reuse
    CURL* c = impl_->curl;
    if (!c || !impl_->multi) throw RequestError("cannot create an HTTP handle");

    Transfer t;
    t.easy = c;
    t.limit = request.max_body;
    t.keep = request.keep_body;
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps curl from using signals for time-outs, which would affect the whole process while
    // several threads run exchanges.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(c, CURLOPT_USERAGENT, "smoke-test-agent");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, opt.verify_tls ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, opt.verify_tls ? 2L : 0L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, opt.follow_redirects ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, opt.max_redirects);
    // An answer that announces a larger body is refused before any of it is read.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));

    long timeout_ms = static_cast<long>(request.timeout.value_or(opt.timeout).count());
    // Taken from the client's options alone: a time-out given with the request does not change the
    // limit for connecting.
    long connect_ms = static_cast<long>(opt.connect_timeout.value_or(opt.timeout).count());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    if (opt.per_operation_timeout) {
        // A transfer that stalls for the whole limit has timed out, however long it runs in all.
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        // Curl takes whole seconds here, so the limit is rounded up and is at least one: 1500 ms
        // becomes 2 s.
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, (timeout_ms + 999) / 1000));
    } else {
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
    }

    // Request headers override the client's defaults of the same name.
    curl_slist* list = nullptr;
    auto add = [&](const std::string& k, const std::string& v) {
        std::string line = v.empty() ? k + ";" : k + ": " + v;  // "Name;" sends an empty value
        list = curl_slist_append(list, line.c_str());
    };
    for (const auto& [k, v] : opt.default_headers) {
        bool overridden = false;
        for (const auto& [rk, rv] : request.headers) overridden |= iequals(rk, k);
        if (!overridden) add(k, v);
    }
    for (const auto& [k, v] : request.headers) add(k, v);
    // Removes the Expect header curl may add to larger uploads, so that the body is sent without
    // waiting for a "100 Continue".
    list = curl_slist_append(list, "Expect:");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

    const std::string& method = request.method;
    if (method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
        // Only the verb is replaced; the body, if there is one, goes out through the POST fields
        // below. A body given with GET or HEAD is not sent.
        if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
        if (request.body || method == "POST") {
            const std::string& body = request.body ? *request.body : std::string();
            // The size must be set before the copy below. Otherwise curl would measure the body as
            // a C string and cut it at the first zero byte.
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, body.c_str());
        }
    }

    bool stopped = false;
    CURLcode rc = perform(impl_->multi, c, opt.stop, stopped);
    // Curl uses the list without copying it, so it can be freed only once the transfer is over.
    curl_slist_free_all(list);
    if (stopped) throw RequestError(HTTP_STOPPED_MESSAGE);
    // Two paths lead here: on_body refused a chunk, or curl itself refused the announced length.
    // It comes before throw_for, which would turn either into a plain RequestError.
    if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
        throw BodyTooLargeError("Answer from " + url + " is larger than the " + describe_size(request.max_body) +
                                " this call takes");
    }
    if (rc != CURLE_OK) throw_for(rc, errbuf, url);

    HttpResponse response;
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    char* effective = nullptr;
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
    response.status = static_cast<int>(status);
    // The address after any redirects. Curl owns the text behind the pointer, so it is copied
    // while the lock still keeps the handle from being reset.
    response.url = effective ? effective : url;
    response.body = std::move(t.body);
    response.headers = std::move(t.headers);
    return response;
}

}  // namespace smoke
