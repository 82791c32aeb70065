#include "core/version.hpp"

#if __has_include("core/version_record.hpp")
#include "core/version_record.hpp"
#endif

namespace smoke::shared {

const std::string& version() {
#ifdef SMOKE_SHARED_VERSION_TEXT
    static const std::string v = SMOKE_SHARED_VERSION_TEXT;
#else
    static const std::string v = "0.1.0";
#endif
    return v;
}

}  // namespace smoke::shared
