#pragma once
// Part of the tests' precompiled header. The templates nearly every test instantiates (comparing and
// printing JSON, loops, coroutines, timers) are used once here, so the header holds them instantiated
// and each test file no longer instantiates them again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace smoke::test_instances {

inline boost::asio::awaitable<void> pause(boost::asio::steady_timer& timer) {
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// Never called.
inline void instantiate(const Json& a, const Json& b, const std::vector<std::string>& texts, boost::asio::io_context& io) {
    EXPECT_EQ(a, b);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.dump(), b.dump());
    EXPECT_EQ(texts, texts);
    EXPECT_THAT(texts, ::testing::ElementsAre("a", "b"));
    EXPECT_THAT(texts, ::testing::Contains("a"));
    EXPECT_TRUE(a.is_object());
    (void)::testing::PrintToString(a);
    Json made = {{"text", "a"}, {"number", 1}, {"flag", true}, {"list", Json::array({1, "b"})}};
    (void)made;
    boost::asio::any_io_executor executor = io.get_executor();
    boost::asio::steady_timer timer(executor);
    auto done = boost::asio::co_spawn(io, pause(timer), boost::asio::use_future);
    boost::asio::co_spawn(executor, pause(timer), boost::asio::detached);
    done.get();
}

}  // namespace smoke::test_instances
