// The .env reader: any text gives names and values, never a crash, and the settings built from it.
#include "fuzz/fuzz_support.hpp"
#include "settings/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace smoke;
    std::string_view text = fuzz::as_text(data, size);
    auto pairs = parse_dotenv(text);
    for (const auto& [name, value] : pairs) {
        fuzz::check(!name.empty(), "an empty name");
        fuzz::check(name.find('\n') == std::string::npos, "a name spans lines");
    }
    (void)load_shared_settings({}, std::string(text));
    return 0;
}
