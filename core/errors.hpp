#pragma once
// The failures that travel to a boundary. Each keeps the return addresses of the stack where it was
// thrown; they are named only when the boundary reports the failure.
#include <array>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace smoke {

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message);
    // Stack at the throw site, one named frame a line, outermost first; empty when none could be had.
    const std::string& trace() const;
    // Short type name for the failure report, e.g. "ConnectError".
    virtual const char* kind() const noexcept { return "Error"; }

private:
    static constexpr int kMaxFrames = 48;
    std::array<void*, kMaxFrames> frames_{};
    int frame_count_ = 0;
    struct NamedTrace {
        std::once_flag once;
        std::string text;
    };
    // Shared by copies, which name the same frames.
    std::shared_ptr<NamedTrace> trace_ = std::make_shared<NamedTrace>();
};

// Any failure of an HTTP exchange.
class HttpError : public Error {
public:
    using Error::Error;
    const char* kind() const noexcept override { return "HttpError"; }
};

// The server answered with a status outside 200..299 where the caller heeds the status.
class HttpStatusError : public HttpError {
public:
    HttpStatusError(int status, const std::string& url);
    int status() const noexcept { return status_; }
    const char* kind() const noexcept override { return "HttpStatusError"; }

private:
    int status_;
};

// The request did not complete: no answer to read.
class RequestError : public HttpError {
public:
    using HttpError::HttpError;
    const char* kind() const noexcept override { return "RequestError"; }
};

// The connection could not be established: refused, name not resolved, TLS handshake failed.
class ConnectError : public RequestError {
public:
    using RequestError::RequestError;
    const char* kind() const noexcept override { return "ConnectError"; }
};

// The answer body was larger than the call's limit; the transfer was cut there.
class BodyTooLargeError : public RequestError {
public:
    using RequestError::RequestError;
    const char* kind() const noexcept override { return "BodyTooLargeError"; }
};

// A time limit passed before the exchange completed.
class TimeoutError : public RequestError {
public:
    using RequestError::RequestError;
    const char* kind() const noexcept override { return "TimeoutError"; }
};

// The address cannot be parsed as a URL at all. Not a RequestError: callers that record failed
// requests pass this one on.
class InvalidUrlError : public Error {
public:
    using Error::Error;
    const char* kind() const noexcept override { return "InvalidUrlError"; }
};

// A text that should have been JSON was not.
class JsonError : public Error {
public:
    using Error::Error;
    const char* kind() const noexcept override { return "JsonError"; }
};

// Report of a failure for the line after a boundary's log line: stack (when known), then
// "{kind}: {message}".
std::string failure_report(const std::exception& e);

}  // namespace smoke
