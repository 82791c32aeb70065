#pragma once
// HTTP client over libcurl (no curl types here). `send` blocks; the event loop awaits it through
// `async_send` (core/async.hpp), which runs it on the I/O pool. One client keeps its connections
// open for reuse and serves one request at a time; a stop requested on its token ends the exchange
// in flight at once and refuses later ones.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/stop.hpp"

namespace smoke {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Sizes of answer bodies.
inline constexpr std::size_t kKiB = 1024;
inline constexpr std::size_t kMiB = 1024 * kKiB;
// The answer body a request takes unless it names its own limit: far above any acknowledgement or
// record, far below what would hurt the agent's memory.
inline constexpr std::size_t kDefaultBodyLimit = 8 * kMiB;

struct HttpRequest {
    std::string method = "GET";
    // Absolute URL, or a path joined to the client's base URL (see HttpClientOptions::base_url).
    std::string url;
    HttpHeaders headers;
    std::optional<std::string> body;
    // The largest answer body this call expects. A longer answer ends the transfer as soon as it is
    // announced or received past the limit, and the exchange fails with BodyTooLargeError.
    std::size_t max_body = kDefaultBodyLimit;
    // False: the body is read and dropped, for calls that heed only the status; the limit still
    // bounds how much is read.
    bool keep_body = true;
    // This exchange's whole limit instead of the client's `timeout` (connecting keeps the client's
    // limit); for a client whose calls differ in how long they may take.
    std::optional<std::chrono::milliseconds> timeout;
};

struct HttpResponse {
    int status = 0;
    HttpHeaders headers;
    std::string body;
    // The final address, after redirects.
    std::string url;

    bool ok() const noexcept { return status >= 200 && status <= 299; }
    // First header of that name (case-insensitive), or empty.
    std::string header(std::string_view name) const;
    // Throws HttpStatusError unless the status is 200..299.
    void raise_for_status() const;
};

enum class UrlJoin {
    // Plain concatenation of base URL and path.
    concatenate,
    // Exactly one "/" between the base URL's own path and the request path; a path prefix stays.
    single_slash,
};

struct HttpClientOptions {
    std::string base_url;
    UrlJoin join = UrlJoin::single_slash;
    HttpHeaders default_headers;
    // Whole-exchange limit (or, with per_operation_timeout, the limit of each network operation).
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
    // Connect limit; defaults to `timeout`.
    std::optional<std::chrono::milliseconds> connect_timeout;
    // When set, `timeout` bounds connecting and each stall of the transfer, not the whole exchange.
    bool per_operation_timeout = false;
    bool follow_redirects = false;
    long max_redirects = 20;
    bool verify_tls = true;
    // Once stopped, the exchange in flight fails at once and every later one fails before it starts.
    StopToken stop;
};

class HttpClient {
public:
    explicit HttpClient(HttpClientOptions options = {});
    ~HttpClient();
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Performs the exchange. Any status is returned; failures throw ConnectError, TimeoutError,
    // BodyTooLargeError, RequestError (protocol, scheme, redirects, a stop) or InvalidUrlError
    // (unparsable address).
    HttpResponse send(const HttpRequest& request);
    // Another handle on the same connections and settings, for work that may outlive this object
    // (a job on a pool): the connections last as long as either handle.
    HttpClient share() const;
    // Closes the kept connections; the client stays usable.
    void close();

    const HttpClientOptions& options() const noexcept;
    // The URL a request path goes to under this client's base URL and joining rule.
    std::string resolve(std::string_view url_or_path) const;

private:
    struct Impl;
    explicit HttpClient(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

// Joins a base URL and a path with exactly one "/" between them; the base URL's path stays in front.
std::string join_url(std::string_view base, std::string_view path);

// The message of the RequestError of an exchange ended by a stop.
inline constexpr const char* HTTP_STOPPED_MESSAGE = "Request aborted: the agent is shutting down";

// "512 KiB", "8 MiB", "100 bytes": a body limit as a message shows it.
std::string describe_size(std::size_t bytes);

// libcurl's global set-up; called once before threads start (idempotent).
void http_global_init();

}  // namespace smoke
