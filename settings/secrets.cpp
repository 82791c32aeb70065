/*
 * Finds {{secret:NAME}} placeholders in text and swaps in their values. resolve scans the text and
 * asks value_of for a name; value_of tries the environment copy in source_, then file_values, and
 * adds what it found to the mask. file_ holds the parsed secrets file, filled by the first lookup
 * that needs it and reused by later ones. The two free functions before the class's methods just
 * detect placeholders and look up no values.
 */
#include "settings/secrets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace smoke {
namespace {

constexpr std::string_view kOpen = "{{secret:";
constexpr std::string_view kClose = "}}";

bool name_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// A placeholder found at `at`: its name and where it ends; nullopt when the text there is not one.
struct Placeholder {
    std::string_view name;
    std::size_t end = 0;
};
// `at` must be where kOpen starts. In "{{secret:DB}}" with `at` 0 the name starts at 9, the scan
// stops at 11 and `end` is 13, one past the braces. An empty name, or a character outside
// name_char before the braces, gives nullopt. The returned name is a view into `text`.
std::optional<Placeholder> placeholder_at(std::string_view text, std::size_t at) {
    std::size_t i = at + kOpen.size();
    std::size_t start = i;
    while (i < text.size() && name_char(text[i])) ++i;
    if (i == start || text.substr(i, kClose.size()) != kClose) return std::nullopt;
    return Placeholder{text.substr(start, i - start), i + kClose.size()};
}

std::string mode_text(mode_t mode) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

}  // namespace

std::vector<std::string> secret_placeholder_names(std::string_view text) {
    std::vector<std::string> names;
    // Searching again from at + 1 finds a placeholder that follows a broken opening:
    // "{{secret:{{secret:A}}" yields A.
    for (std::size_t at = text.find(kOpen); at != std::string_view::npos; at = text.find(kOpen, at + 1)) {
        if (auto p = placeholder_at(text, at)) names.emplace_back(p->name);
    }
    return names;
}

bool has_secret_placeholder(std::string_view text) {
    for (std::size_t at = text.find(kOpen); at != std::string_view::npos; at = text.find(kOpen, at + 1))
        if (placeholder_at(text, at)) return true;
    return false;
}

SecretResolver::SecretResolver(SecretSource source, SecretMask& mask, std::function<void(const std::string&)> warn)
    : source_(std::move(source)), mask_(mask), warn_(std::move(warn)) {}

const Environment& SecretResolver::file_values() {
    if (file_) return *file_;
    // An empty set is stored first, so a resolver with no file configured, or none on disk,
    // remembers that and does not look again.
    file_.emplace();
    if (source_.file.empty()) return *file_;
    const std::string path = source_.file.string();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return *file_;  // no file: the environment alone
        throw SecretError("cannot read the secrets file " + path + ": " + std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // close may overwrite errno, so the cause is saved first.
        int e = errno;
        ::close(fd);
        throw SecretError("cannot read the secrets file " + path + ": " + std::strerror(e));
    }
    // Read through the open descriptor, so the mode checked is that of the file read.
    if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        ::close(fd);
        file_.reset();  // a fixed mode is seen at the next lookup
        throw SecretError("the secrets file " + path + " can be read by group or others (mode " + mode_text(st.st_mode) +
                          "); make it readable by its owner only (chmod 600)");
    }
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            // Drops the empty set stored above, so the next lookup opens the file again.
            file_.reset();
            throw SecretError("cannot read the secrets file " + path + ": " + std::strerror(e));
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::vector<int> malformed;
    *file_ = parse_dotenv(text, &malformed);
    // Only the line numbers: the line itself may hold a value.
    if (warn_) {
        for (int line : malformed)
            warn_("the secrets file " + path + ": line " + std::to_string(line) + " cannot be read; it is ignored");
    }
    return *file_;
}

// Tries the prefixed variable in the environment, then the same name in the file, then the bare
// name in the file. An empty value counts as missing and falls through to the next of these. Among
// equal names within one source the last wins.
std::string SecretResolver::value_of(const std::string& name) {
    const std::string variable = std::string(SECRET_VARIABLE_PREFIX) + name;
    auto last = [](const Environment& env, const std::string& key) -> const std::string* {
        const std::string* found = nullptr;
        for (const auto& [n, v] : env)
            if (n == key) found = &v;
        return found;
    };
    const std::string* value = last(source_.environment, variable);
    if (!value || value->empty()) {
        const Environment& file = file_values();
        // The file takes the variable's name, or the bare name.
        value = last(file, variable);
        if (!value || value->empty()) value = last(file, name);
    }
    if (!value || value->empty())
        throw SecretError("secret '" + name + "' is not set (" + variable + " or " + std::string(SECRETS_FILE_NAME) + ")");
    mask_.add(*value);
    return *value;
}

std::string SecretResolver::resolve(std::string_view text) {
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = text.find(kOpen); at != std::string_view::npos; at = text.find(kOpen, at + 1)) {
        auto p = placeholder_at(text, at);
        if (!p) continue;
        out.append(text.substr(from, at - from));
        out += value_of(std::string(p->name));
        from = p->end;
        // For "a{{secret:DB}}b", `at` is 1 and p->end is 14, so the loop's at + 1 resumes the
        // search at 14. The search runs over `text`, not `out`: a placeholder inside a secret's
        // value is left as it is.
        at = p->end - 1;
    }
    out.append(text.substr(from));
    return out;
}

}  // namespace smoke
