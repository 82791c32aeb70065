#include "plan/plan_addresses.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "core/errors.hpp"

namespace smoke {
namespace {

namespace urls = boost::urls;

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

bool is_hex(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Browsers accept addresses with spaces, non-ASCII letters and a few other characters that a strict
// URL reader refuses; they are percent-encoded first, as a browser would send them.
std::string escape_for_parse(std::string_view address) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(address.size());
    bool in_fragment = false;
    for (std::size_t i = 0; i < address.size(); ++i) {
        const auto c = static_cast<unsigned char>(address[i]);
        bool encode = c <= 0x20 || c >= 0x7f;
        switch (c) {
            case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}':
                encode = true;
                break;
            case '%':
                encode = i + 2 >= address.size() || !is_hex(address[i + 1]) || !is_hex(address[i + 2]);
                break;
            case '#':
                encode = in_fragment;
                in_fragment = true;
                break;
            default:
                break;
        }
        if (!encode) {
            out += static_cast<char>(c);
            continue;
        }
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 0x0f];
    }
    return out;
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The port an address reaches: the written one, else its scheme's default.
std::uint16_t effective_port(const urls::url_view& u) {
    if (u.has_port() && !u.port().empty()) return u.port_number();
    return urls::default_port(u.scheme_id());
}

bool same_origin(const urls::url_view& a, const urls::url_view& b) {
    return lower_ascii(a.scheme()) == lower_ascii(b.scheme()) &&
           lower_ascii(a.encoded_host()) == lower_ascii(b.encoded_host()) && effective_port(a) == effective_port(b);
}

std::string_view without_trailing_slashes(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return path;
}

// What follows `prefix` in `path` when the prefix ends on a segment boundary ("/app" covers "/app",
// "/app/" and "/app/cart", never "/application"); nullopt otherwise.
std::optional<std::string_view> rest_under(std::string_view path, std::string_view prefix) {
    prefix = without_trailing_slashes(prefix);
    if (path.substr(0, prefix.size()) != prefix) return std::nullopt;
    const std::string_view rest = path.substr(prefix.size());
    if (!rest.empty() && rest.front() != '/') return std::nullopt;
    return rest;
}

// A base of a rebase must name a site: a scheme and a host.
urls::url site_base(std::string_view base) {
    const std::string escaped = escape_for_parse(base);
    auto parsed = urls::parse_uri(escaped);
    if (!parsed) throw Error("the base URL " + quoted(base) + " is not an absolute address with a scheme");
    if (!parsed->has_authority() || parsed->encoded_host().empty())
        throw Error("the base URL " + quoted(base) + " names no host");
    return urls::url(*parsed);
}

}  // namespace

bool has_scheme(std::string_view address) noexcept {
    if (address.empty()) return false;
    const char first = address.front();
    if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return false;
    for (std::size_t i = 1; i < address.size(); ++i) {
        const char c = address[i];
        if (c == ':') return true;
        bool scheme_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                           c == '-' || c == '.';
        if (!scheme_char) return false;
    }
    return false;
}

bool is_base_url(std::string_view base) {
    const std::string escaped = escape_for_parse(base);
    auto parsed = urls::parse_uri(escaped);
    return parsed && parsed->has_authority();
}

std::string resolve_address(std::string_view address, std::string_view base, std::string_view missing_base) {
    // Absolute addresses go to the browser as written: it is the judge of what it can open.
    if (address.empty() || has_scheme(address)) return std::string(address);
    const std::string escaped = escape_for_parse(address);
    auto reference = urls::parse_uri_reference(escaped);
    if (!reference) throw Error("cannot read the address " + quoted(address) + " as a URL: " + reference.error().message());
    if (base.empty())
        throw Error("no base URL to resolve the relative address " + quoted(address) + " against: " +
                    std::string(missing_base));
    const std::string escaped_base = escape_for_parse(base);
    auto parsed_base = urls::parse_uri(escaped_base);
    if (!parsed_base)
        throw Error("the base URL " + quoted(base) + " is not an absolute address with a scheme, so the relative address " +
                    quoted(address) + " cannot be resolved against it");
    if (!parsed_base->has_authority())
        throw Error("the base URL " + quoted(base) + " names no host, so the relative address " + quoted(address) +
                    " cannot be resolved against it");
    urls::url resolved;
    auto outcome = urls::resolve(*parsed_base, *reference, resolved);
    if (!outcome)
        throw Error("cannot resolve " + quoted(address) + " against " + quoted(base) + ": " + outcome.error().message());
    return std::string(resolved.buffer());
}

std::optional<std::string> rebase_address(std::string_view address, std::string_view from, std::string_view to) {
    const urls::url from_url = site_base(from);
    const urls::url to_url = site_base(to);
    if (!has_scheme(address)) return std::nullopt;
    const std::string escaped = escape_for_parse(address);
    auto parsed = urls::parse_uri(escaped);
    if (!parsed || !parsed->has_authority() || !same_origin(*parsed, from_url)) return std::nullopt;

    const std::string_view path = parsed->encoded_path();
    const std::optional<std::string_view> rest = rest_under(path, from_url.encoded_path());
    if (!rest) return std::nullopt;
    // When the new base lies beneath the old one, an address already under the new base is there
    // already: moving it again would double the path, "/app/" becoming "/app/app/".
    const bool to_inside_from = same_origin(to_url, from_url) && rest_under(to_url.encoded_path(), from_url.encoded_path());
    if (to_inside_from && rest_under(path, to_url.encoded_path())) return std::nullopt;

    // The new site's scheme, authority and path; the address's own rest, query and fragment.
    std::string out(to_url.scheme());
    out += "://";
    out += to_url.encoded_authority();
    out += without_trailing_slashes(to_url.encoded_path());
    out += *rest;
    if (parsed->has_query()) {
        out += '?';
        out += parsed->encoded_query();
    }
    if (parsed->has_fragment()) {
        out += '#';
        out += parsed->encoded_fragment();
    }
    return out;
}

std::string plan_base_url(const Plan& plan) {
    const Json* base = plan.base_url.json();
    if (base == nullptr || !base->is_string()) return {};
    return base->get<std::string>();
}

namespace {

// The address of a "navigate" step with a text `url`; nullptr for every other step.
const std::string* navigate_address(const PlanStep& step) {
    const Json* action = step.action_value.json();
    const Json* url = step.url.json();
    if (action == nullptr || *action != "navigate" || url == nullptr || !url->is_string()) return nullptr;
    return &url->get_ref<const std::string&>();
}

}  // namespace

std::string original_base(const Plan& plan) {
    std::string base = plan_base_url(plan);
    if (!base.empty()) return base;
    for (const PlanStep& step : plan.steps) {
        const std::string* address = navigate_address(step);
        if (address == nullptr || !has_scheme(*address)) continue;
        const std::string escaped = escape_for_parse(*address);
        auto parsed = urls::parse_uri(escaped);
        if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) continue;
        return std::string(parsed->scheme()) + "://" + std::string(parsed->encoded_host_and_port());
    }
    return {};
}

RebasedPlan rebase_plan(const Plan& plan, std::string_view from, std::string_view to) {
    // Both bases are checked even for a plan with nothing to move: an unusable test URL is a fault of
    // the run, not something to skip quietly.
    site_base(from);
    site_base(to);
    RebasedPlan out{plan, 0};
    for (PlanStep& step : out.plan.steps) {
        const std::string* url = navigate_address(step);
        if (url == nullptr) continue;
        const std::string address = *url;
        std::optional<std::string> moved = rebase_address(address, from, to);
        if (!moved || *moved == address) continue;
        step.set("url", *moved);
        ++out.moved;
    }
    return out;
}

}  // namespace smoke
