#include "core/errors.hpp"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <string_view>

namespace smoke {
namespace {

// "binary(symbol+0x1f) [0x...]" -> "symbol" demangled; empty for a frame without a name.
std::string describe_frame(const char* raw) {
    std::string frame(raw);
    auto open = frame.find('(');
    auto plus = frame.find('+', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return {};
    std::string mangled = frame.substr(open + 1, plus - open - 1);
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
    std::string name = status == 0 && demangled ? demangled.get() : mangled;
    // Template-heavy frames of the event loop say nothing a reader needs.
    if (name.size() > 300) name = name.substr(0, 297) + "...";
    return name;
}

// "smoke::HttpStatusError::HttpStatusError(int, ...)", or an inherited one, "smoke::HttpError::Error(...)":
// a constructor of one of our error kinds. Inlined away in optimized builds, a frame each otherwise.
bool is_error_constructor(std::string name) {
    if (name.rfind("smoke::", 0) != 0) return false;
    constexpr std::string_view anonymous = "(anonymous namespace)";
    for (auto pos = name.find(anonymous); pos != std::string::npos; pos = name.find(anonymous, pos))
        name.replace(pos, anonymous.size(), "-");
    name = name.substr(0, name.find('('));
    auto function_at = name.rfind("::");
    if (function_at == std::string::npos) return false;
    auto class_at = name.rfind("::", function_at - 1);
    if (class_at == std::string::npos) return false;
    std::string_view cls = std::string_view(name).substr(class_at + 2, function_at - class_at - 2);
    std::string_view function = std::string_view(name).substr(function_at + 2);
    return cls.ends_with("Error") && function.ends_with("Error");
}

// Frames of a stack captured at the throw site, named outermost first.
std::string describe_frames(void* const* frames, int count) {
    std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames, count), std::free);
    if (!symbols) return {};
    // The innermost frames are the constructors of the error itself (a derived kind's, then ours).
    int innermost = 0;
    while (innermost < count && is_error_constructor(describe_frame(symbols.get()[innermost]))) ++innermost;
    std::string out;
    for (int i = count - 1; i >= innermost; --i) {
        std::string name = describe_frame(symbols.get()[i]);
        if (name.empty()) continue;
        out += "  at ";
        out += name;
        out += '\n';
    }
    return out.empty() ? out : "Stack trace (outermost first):\n" + out;
}

std::string status_phrase(int status) {
    switch (status) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 422: return "Unprocessable Entity";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return {};
    }
}

std::string status_message(int status, const std::string& url) {
    const char* kind = status >= 500 ? "Server error" : status >= 400 ? "Client error"
                       : status >= 300                ? "Redirect response"
                                                      : "Informational response";
    std::string phrase = status_phrase(status);
    return std::string(kind) + " '" + std::to_string(status) + (phrase.empty() ? "" : " " + phrase) +
           "' for url '" + url + "'";
}

}  // namespace

Error::Error(const std::string& message) : std::runtime_error(message) {
    // Only the return addresses here: naming them is costly and waits until a report asks for it.
    void* frames[kMaxFrames + 1];
    int count = ::backtrace(frames, kMaxFrames + 1);
    // The first frame is this constructor.
    for (int i = 1; i < count; ++i) frames_[frame_count_++] = frames[i];
}

const std::string& Error::trace() const {
    std::call_once(trace_->once, [this] { trace_->text = describe_frames(frames_.data(), frame_count_); });
    return trace_->text;
}

HttpStatusError::HttpStatusError(int status, const std::string& url)
    : HttpError(status_message(status, url)), status_(status) {}

std::string failure_report(const std::exception& e) {
    std::string out;
    const char* kind = "Exception";
    if (auto* ours = dynamic_cast<const Error*>(&e)) {
        out = ours->trace();
        kind = ours->kind();
    } else {
        int status = 0;
        std::unique_ptr<char, void (*)(void*)> name(
            abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), std::free);
        if (status == 0 && name) {
            static thread_local std::string held;
            held = name.get();
            kind = held.c_str();
        }
    }
    out += kind;
    out += ": ";
    out += e.what();
    return out;
}

}  // namespace smoke
