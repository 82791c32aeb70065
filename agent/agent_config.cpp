/*
 * Copies the program's settings into the agent's configuration and adds what settings do not hold:
 * the directories and an instance id built from the host name. The stop token is not set here and
 * keeps its default.
 */
#include "agent/agent_config.hpp"

#include "core/process.hpp"
#include "plan/plans.hpp"

namespace smoke {

AgentConfig agent_config(const Settings& settings) {
    AgentConfig c;
    c.projects_api_url = settings.projects_api_url;
    c.agent_api_key = settings.agent_api_key;
    c.poll_interval = settings.poll_interval;
    c.plans_dir = plans_dir();
    // With plans in /data/plans, the reports go to /data/reports.
    c.reports_dir = c.plans_dir.parent_path() / "reports";
    c.instance_id = "smoke-test-" + host_name();
    c.llm = settings.llm;
    c.browser = BrowserPlace{settings.shared.webdriver_url, settings.path};
    // The setting is a negative switch, so it is inverted here.
    c.browser.site_isolation = !settings.no_site_isolation;
    c.shared = settings.shared;
    c.step_pause = settings.step_pause;
    c.parallel_replays = settings.parallel_replays;
    c.replay_retries = settings.replay_retries;
    c.early_session = settings.early_session;
    c.plan_check = settings.plan_check;
    c.changes = settings.changes;
    c.secrets = settings.secrets;
    return c;
}

}  // namespace smoke
