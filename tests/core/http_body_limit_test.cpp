// Answer bodies past a call's limit: the transfer is cut where the limit is reached, whether the
// answer announced its size or not, and the call fails like any failed exchange.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/errors.hpp"
#include "core/http_client.hpp"
#include "testing/streaming_http_server.hpp"

namespace smoke {
namespace {

using testing::StreamedReply;
using testing::StreamingHttpServer;

constexpr std::size_t k200MB = 200u * 1000 * 1000;

struct Case {
    const char* name;
    std::size_t answer;   // body size the server offers
    bool chunked;         // size unannounced
    std::size_t limit;    // the request's max_body
    bool keep_body;
    bool refused;
};

TEST(HttpBodyLimit, TransferEndsAtTheCallsLimit) {
    const Case cases[] = {
        {"announced, far too large", k200MB, false, 1 * kMiB, true, true},
        {"unannounced, far too large", k200MB, true, 1 * kMiB, true, true},
        {"unannounced, one byte too many", 64 * kKiB + 1, true, 64 * kKiB, true, true},
        {"announced, exactly the limit", 64 * kKiB, false, 64 * kKiB, true, false},
        {"unannounced, exactly the limit", 64 * kKiB, true, 64 * kKiB, true, false},
        {"not kept, still bounded", k200MB, true, 2 * kMiB, false, true},
        {"not kept, within the limit", 3 * kMiB, true, 4 * kMiB, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamingHttpServer server([&](const std::string&, const std::string&) {
            StreamedReply reply;
            reply.prefix = "[\"";
            reply.filler = 'x';
            reply.size = c.answer;
            reply.chunked = c.chunked;
            return reply;
        });
        HttpClient client;
        HttpRequest request;
        request.url = server.base_url() + "/api/v1/projects";
        request.max_body = c.limit;
        request.keep_body = c.keep_body;
        if (c.refused) {
            try {
                client.send(request);
                ADD_FAILURE() << "answer accepted";
            } catch (const BodyTooLargeError& e) {
                EXPECT_EQ(std::string(e.what()), "Answer from " + request.url + " is larger than the " +
                                                     describe_size(c.limit) + " this call takes");
                // Like any failed exchange, for callers that catch those.
                EXPECT_NE(dynamic_cast<const RequestError*>(&e), nullptr);
            }
            // The server sees the connection go once the client drops it.
            client.close();
            ASSERT_TRUE(server.wait_for_exchanges(1, std::chrono::seconds(60)));
            const auto sent = server.exchanges().front();
            if (c.answer == k200MB) {
                EXPECT_FALSE(sent.complete);
                // What the limit let in, plus what the two sockets' buffers held: nowhere near 200 MB.
                EXPECT_LT(sent.body_sent, c.limit + 16 * kMiB) << sent.body_sent;
            }
            EXPECT_EQ(sent.target, "/api/v1/projects");
        } else {
            HttpResponse response = client.send(request);
            EXPECT_EQ(response.status, 200);
            EXPECT_EQ(response.body.size(), c.keep_body ? c.answer : 0u);
            if (c.keep_body) EXPECT_EQ(response.body.substr(0, 3), "[\"x");
        }
    }
}

}  // namespace
}  // namespace smoke
