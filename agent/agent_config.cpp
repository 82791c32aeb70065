#include "agent/agent_config.hpp"

#include <cctype>
#include <limits>

#include "core/process.hpp"
#include "core/errors.hpp"
#include "core/unicode.hpp"
#include "plan/plans.hpp"
#include "settings/settings.hpp"

namespace smoke {

std::string default_projects_api_url() { return shared::default_settings().projects_api_url; }

std::chrono::seconds parse_poll_interval(const std::optional<std::string>& value) {
    if (!value) return std::chrono::seconds(120);
    const std::string& v = *value;
    auto bad = [&]() -> Error {
        return Error("SMOKE_POLL_INTERVAL must be a whole number of seconds, not '" + v + "'");
    };
    std::string_view digits = text::trim(v);
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) throw bad();
    long long n = 0;
    for (char ch : digits) {
        if (!std::isdigit(static_cast<unsigned char>(ch))) throw bad();
        int d = ch - '0';
        // Anything past a century of seconds is as good as for ever.
        if (n > (std::numeric_limits<int>::max() - d) / 10) n = std::numeric_limits<int>::max();
        else n = n * 10 + d;
    }
    return std::chrono::seconds(negative ? -n : n);
}

AgentConfig read_agent_config() {
    AgentConfig c;
    c.projects_api_url = shared::getenv_exact("PROJECTS_API_URL").value_or(default_projects_api_url());
    c.agent_api_key = shared::getenv_exact("AGENT_API_KEY").value_or("");
    c.poll_interval = parse_poll_interval(shared::getenv_exact("SMOKE_POLL_INTERVAL"));
    c.plans_dir = plans_dir();
    c.instance_id = "smoke-test-" + host_name();
    return c;
}

}  // namespace smoke
