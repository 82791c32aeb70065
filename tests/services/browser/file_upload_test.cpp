// A file sent to a remote WebDriver end for a file input: the archive as a zip reader takes it, and
// what a fake Grid receives when a session on it chooses a file, or hears that it cannot.
#include "services/browser/file_upload.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "services/browser/browser_session.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/temp_dir.hpp"

namespace smoke {
namespace {

using ::testing::HasSubstr;
using testing::json_reply;

// Each digit adds six bits to an accumulator and a byte comes out once eight are pending. For
// "Zg==", Z is 25 and g is 32, giving 25 * 64 + 32 = 1632 in twelve bits; 1632 >> 4 is 102, the
// letter f, and the four bits left over are dropped at the first '='. A character outside the
// alphabet, even a line break, throws.
std::string base64_decode(const std::string& text) {
    static const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        if (c == '=') break;
        const auto at = digits.find(c);
        if (at == std::string::npos) throw Error("not Base64");
        // The accumulator is not cleared between bytes: at most twelve bits are pending, older
        // ones shift out of the unsigned value, and the 0xff mask below hides the rest.
        bits = (bits << 6) | static_cast<std::uint32_t>(at);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xff);
        }
    }
    return out;
}

// Reads a little-endian number of up to four bytes, starting from the last, most significant one:
// bytes 50 4b 05 06 give 0x06054b50. An offset past the end throws from at() instead of reading
// stray memory.
std::uint32_t le(const std::string& s, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | std::uint8_t(s.at(at + static_cast<std::size_t>(i)));
    return v;
}

// The one entry of a zip archive, read as a zip reader does: from the end record through the central
// directory to the local header, every size, offset and the CRC (zlib's) checked.
struct Entry {
    std::string name, data;
    std::uint32_t flags = 0;
};
// A failed EXPECT does not stop the reading, so a broken archive may report several mismatches
// before a bad offset throws.
Entry only_entry(const std::string& zip) {
    // The end record is 22 bytes long when the archive has no comment, so it can be located by
    // counting back from the end.
    const std::size_t end = zip.size() - 22;
    EXPECT_EQ(le(zip, end, 4), 0x06054b50u);
    EXPECT_EQ(le(zip, end + 10, 2), 1u);
    const std::uint32_t directory_size = le(zip, end + 12, 4), directory_at = le(zip, end + 16, 4);
    EXPECT_EQ(directory_at + directory_size, end);
    EXPECT_EQ(le(zip, directory_at, 4), 0x02014b50u);
    const std::uint32_t method = le(zip, directory_at + 10, 2), crc = le(zip, directory_at + 16, 4);
    const std::uint32_t size = le(zip, directory_at + 20, 4), name_size = le(zip, directory_at + 28, 2);
    // Method 0 means stored: the data can be compared without inflating it, and the packed and
    // unpacked sizes must agree.
    EXPECT_EQ(method, 0u);
    EXPECT_EQ(le(zip, directory_at + 24, 4), size);
    const std::uint32_t local = le(zip, directory_at + 42, 4);
    EXPECT_EQ(le(zip, local, 4), 0x04034b50u);
    EXPECT_EQ(le(zip, local + 14, 4), crc);
    const std::uint32_t local_name = le(zip, local + 26, 2), extra = le(zip, local + 28, 2);
    Entry e;
    e.flags = le(zip, local + 6, 2);
    // The local header has 30 fixed bytes, then the name, the extra field and the data. With the
    // header at 0, the name "stock.csv" and no extra field, the data starts at 39.
    e.name = zip.substr(local + 30, local_name);
    EXPECT_EQ(zip.substr(directory_at + 46, name_size), e.name);
    e.data = zip.substr(local + 30 + local_name + extra, size);
    // The data must run right up to the central directory, which leaves no room for a second entry
    // or stray bytes.
    EXPECT_EQ(local + 30 + local_name + extra + size, directory_at);
    EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())), crc);
    return e;
}

TEST(FileUpload, Base64AsRfc4648Writes) {
    // Lengths 0 to 6 cover every padding case. The last input needs its explicit length because it
    // holds a zero byte; it splits into 63, 63, 56 and 0, hence "//4A".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(base64_encode(bytes), text);
}

TEST(FileUpload, ArchiveHoldsTheFileAsAZipReaderReadsIt) {
    std::string binary;
    // 70000 bytes exceed what a 16-bit size could hold, and the odd multiplier makes every byte
    // value occur, zero included.
    for (int i = 0; i < 70000; ++i) binary += static_cast<char>((i * 7919) & 0xff);
    // The accented name is split into two literals because the f after \xa9 would otherwise be
    // read as a further hex digit.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"stock.csv", "sku,boxes\nA-1,3\n"},
        {"empty.txt", ""},
        {"pr\xc3\xa9" "f\xc3\xa9r\xc3\xa9.bin", binary},
    };
    for (const auto& [name, data] : cases) {
        SCOPED_TRACE(name);
        Entry e = only_entry(zip_one_file(name, data));
        EXPECT_EQ(e.name, name);
        EXPECT_EQ(e.data, data);
        EXPECT_EQ(e.flags & 0x0800u, 0x0800u) << "names are marked UTF-8";
    }
}

// A Grid's part of a session: one element, and the file upload when `takes_files`.
class FakeGrid {
public:
    explicit FakeGrid(bool takes_files) {
        grid.route("POST", "/wd/hub/session", json_reply(R"({"value": {"sessionId": "s1", "capabilities": {}}})"));
        grid.route("POST", "/wd/hub/session/s1/element",
                   json_reply(R"({"value": {"element-6066-11e4-a52e-4f735466cecf": "e1"}})"));
        grid.route("POST", "/wd/hub/session/s1/element/e1/value", json_reply(R"({"value": null})"));
        grid.route("DELETE", "/wd/hub/session/s1", json_reply(R"({"value": null})"));
        // Both variants answer the upload route, so a refusal reaches the session as a WebDriver
        // error reply with status 404.
        if (takes_files)
            grid.route("POST", "/wd/hub/session/s1/se/file", json_reply(R"({"value": "/grid/upload7/stock.csv"})"));
        else
            grid.route("POST", "/wd/hub/session/s1/se/file",
                       json_reply(R"({"value": {"error": "unknown command", "message": "unknown command"}})", 404));
    }
    std::string url() const { return grid.base_url() + "/wd/hub"; }
    testing::FakeHttpServer grid;
};

TEST(FileUpload, RemoteEndIsSentTheFileAndTypesItsOwnPath) {
    testing::TempDir dir{"file-upload"};
    const auto file = dir.write("stock.csv", "sku,boxes\nA-1,3\n");
    FakeGrid fake(true);
    // The install is left empty because the session is opened at the fake's address.
    BrowserSession session = create_driver(true, {}, BrowserPlace{fake.url(), ""});
    session.find_element(By::css_selector, "#stock-file").upload(file);
    session.quit();

    const auto sent = fake.grid.requests_to("/wd/hub/session/s1/se/file");
    ASSERT_EQ(sent.size(), 1u);
    // Undoes the wrapping from the outside in: the JSON field, then Base64, then the zip archive.
    Entry e = only_entry(base64_decode(parse_json(sent[0].body).at("file").get<std::string>()));
    EXPECT_EQ(e.name, "stock.csv");
    EXPECT_EQ(e.data, "sku,boxes\nA-1,3\n");
    // The input chooses the copy on the remote end, never the path of this machine.
    const auto typed = fake.grid.requests_to("/wd/hub/session/s1/element/e1/value");
    ASSERT_EQ(typed.size(), 1u);
    EXPECT_EQ(parse_json(typed[0].body).at("text"), "/grid/upload7/stock.csv");
}

TEST(FileUpload, RemoteEndWithoutFileUploadIsAClearError) {
    testing::TempDir dir{"file-upload"};
    const auto file = dir.write("stock.csv", "sku,boxes\n");
    FakeGrid fake(false);
    BrowserSession session = create_driver(true, {}, BrowserPlace{fake.url(), ""});
    try {
        session.find_element(By::css_selector, "#stock-file").upload(file);
        FAIL() << "no error";
    } catch (const WebDriverError& e) {
        EXPECT_EQ(e.name(), "unsupported operation");
        // The message carries the endpoint, the remote end's own words in parentheses and the bare
        // file name, without its local folder.
        EXPECT_EQ(std::string(e.what()), "the WebDriver endpoint " + fake.url() +
                                             " cannot receive files (unknown command), so 'stock.csv' cannot be uploaded");
    }
    // The upload has to fail before anything is typed, or the input would be given a path the
    // remote end does not have.
    EXPECT_TRUE(fake.grid.requests_to("/wd/hub/session/s1/element/e1/value").empty());
    session.quit();
}

}  // namespace
}  // namespace smoke
