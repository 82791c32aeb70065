#pragma once
// Runs one coroutine to completion on a loop of its own and hands back its result or failure.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace smoke::testing {

template <class Awaitable>
auto run_coro(Awaitable aw) {
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(io, std::move(aw), boost::asio::use_future);
    io.run();
    return fut.get();
}

}  // namespace smoke::testing
