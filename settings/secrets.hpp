#pragma once
// The values of the secrets a plan names as {{secret:NAME}} (NAME of A-Z, 0-9 and _), looked up when a
// step needs them: the variable SMOKE_SECRET_NAME, else secrets.env beside plans/. Every value found
// is registered with the mask before it is handed out, so it never leaves the program in clear.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/secret_mask.hpp"
#include "settings/settings.hpp"

namespace smoke {

// A secret that cannot be had: not set, or a secrets file that others can read. The message names
// the secret or the file, never a value.
class SecretError : public Error {
public:
    using Error::Error;
    const char* kind() const noexcept override { return "SecretError"; }
};

// Whether the text holds at least one {{secret:NAME}}.
bool has_secret_placeholder(std::string_view text);

// The names of the placeholders in the text, in order of appearance (repeats kept).
std::vector<std::string> secret_placeholder_names(std::string_view text);

// Resolves the placeholders of one run. The file is read at most once per resolver, at the first
// name the environment does not hold: a run sees one version of it, the next run the current one.
class SecretResolver {
public:
    // `warn` hears of lines of the file that cannot be read, by number only.
    explicit SecretResolver(SecretSource source, SecretMask& mask = secret_mask(),
                            std::function<void(const std::string&)> warn = {});

    // The text with each {{secret:NAME}} replaced by its value. Throws SecretError "secret 'NAME' is
    // not set (SMOKE_SECRET_NAME or secrets.env)" for a missing or empty one, and SecretError naming
    // the file and its mode when group or others may read the file.
    std::string resolve(std::string_view text);
    // One secret's value.
    std::string value_of(const std::string& name);

private:
    const Environment& file_values();

    SecretSource source_;
    SecretMask& mask_;
    std::function<void(const std::string&)> warn_;
    std::optional<Environment> file_;
};

}  // namespace smoke
