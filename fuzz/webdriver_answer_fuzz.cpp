// ChromeDriver's answers and output: any body with any status is an answer or a WebDriverError;
// version lines and the start-up banner never crash their readers.
#include "core/errors.hpp"
#include "core/unicode.hpp"
#include "fuzz/fuzz_support.hpp"
#include "services/browser/webdriver_wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace smoke;
    if (size < 1) return 0;
    static const int kStatuses[] = {200, 201, 204, 302, 400, 404, 405, 500, 503, 0};
    int status = kStatuses[data[0] % (sizeof kStatuses / sizeof kStatuses[0])];
    std::string_view body = fuzz::as_text(data + 1, size - 1);
    try {
        webdriver::Answer answer = webdriver::read_answer(status, body);
        if (!answer.ok) fuzz::check(!answer.error.empty() && !answer.message.empty(), "a refusal without its error");
    } catch (const WebDriverError& e) {
        fuzz::check(std::string_view(e.what()).find("without JSON") != std::string_view::npos, "unexpected failure");
    }
    (void)webdriver::clean_driver_message(body);
    (void)webdriver::parse_version_output(body);
    (void)webdriver::parse_driver_port(body);
    (void)webdriver::css_string(body);
    return 0;
}
