#pragma once
// The start-up check: probes the runtime prerequisites the library needs before anything of it is
// used, and refuses to start without them.
#include <functional>
#include <string>
#include <vector>

#include "core/errors.hpp"

namespace smoke {

struct ComponentProbe {
    std::string name;
    // True when the component is available. A probe that fails for another reason throws, and that
    // failure ends the check unchanged.
    std::function<bool()> available;
};

class InstallCheckError : public Error {
public:
    using Error::Error;
    const char* kind() const noexcept override { return "InstallCheckError"; }
};

// The prerequisites that can actually be missing on a host, in probe order.
std::vector<ComponentProbe> default_probes();

// "velmora-shared v{version}: missing dependencies: {a, b}".
std::string missing_dependencies_message(const std::vector<std::string>& missing);

// Sends the check's message to error tracking when a DSN is given; failures are ignored.
using InstallReport = std::function<void(const std::string& dsn, const std::string& message)>;

// Runs the probes. With everything available it does nothing; otherwise it logs the message on
// "shared.install_check" (and on standard error, since console logging is not set up yet), reports
// it to `sentry_dsn` (SENTRY_DSN of the process environment) when that is set, and throws
// InstallCheckError with it.
void validate_install(const std::vector<ComponentProbe>& probes, const std::string& sentry_dsn = {},
                      const InstallReport& report = {});

// The check as the library runs it: default probes, the failure reported to error tracking, at most
// once per process.
void ensure_install_checked(const std::string& sentry_dsn);

}  // namespace smoke
