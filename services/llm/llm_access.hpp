#pragma once
// The LLM endpoint and key one caller uses, as the settings give them.
#include <string>

namespace smoke {

struct LlmAccess {
    std::string api_key;   // empty: no LLM requests are made
    std::string base_url;  // empty: the public API
};

}  // namespace smoke
