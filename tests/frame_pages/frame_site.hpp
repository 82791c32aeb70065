#pragma once
// The pages of this folder as a site for the C++ tests (the recorder's Node tests serve them alike):
// the shop, its card frame and receipt on 127.0.0.1, and its chat on "localhost", another site to the
// browser, so that the chat frame is one of another origin in every sense. With `renamed`, the next
// release: the card's Pay button and the counter's Add button have new ids. FRAME_PAGES_DIR names
// this folder.
#include <atomic>
#include <fstream>
#include <sstream>
#include <string>

#include "core/errors.hpp"
#include "testing/fake_http_server.hpp"

namespace smoke::testing {

inline std::string frame_page(const std::string& name) {
    std::ifstream in(std::string(FRAME_PAGES_DIR) + "/" + name, std::ios::binary);
    if (!in) throw Error("cannot read " + name);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class FrameSite {
public:
    FrameSite() {
        shop_.route("GET", "/shop", [this](const RecordedRequest&) {
            std::string page = frame_page("shop.html");
            replace_once(page, "CHAT_ORIGIN", "http://localhost:" + std::to_string(chat_.port()));
            if (renamed) replace_once(page, "<button id=\"add\"", "<button id=\"add-box\"");
            return html_reply(page);
        });
        shop_.route("GET", "/card", [this](const RecordedRequest&) {
            std::string page = frame_page("card.html");
            if (renamed) replace_once(page, "<button id=\"pay\"", "<button id=\"pay-now\"");
            return html_reply(page);
        });
        shop_.route("GET", "/receipt", html_reply(frame_page("receipt.html")));
        chat_.route("GET", "/chat", html_reply(frame_page("chat.html")));
    }

    std::string shop() const { return shop_.base_url() + "/shop"; }

    std::atomic<bool> renamed{false};

private:
    static void replace_once(std::string& text, const std::string& from, const std::string& to) {
        const auto at = text.find(from);
        if (at == std::string::npos) throw Error("the page has no " + from);
        text.replace(at, from.size(), to);
    }

    FakeHttpServer shop_, chat_;
};

}  // namespace smoke::testing
