#pragma once
// The engine's one event loop: every route, timer and mail callback is a coroutine on it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <string>

namespace bm {
namespace asio = boost::asio;
template <typename T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;

// Starts a coroutine whose failure is logged as an uncaught error instead of ending the engine.
// Every detached coroutine of the engine is started here.
void spawn(Executor executor, Task<> task);

// Waits `delay` on the loop.
Task<> sleepFor(std::chrono::milliseconds delay);
// Lets whatever else waits on the loop run first: long work goes on in steps.
Task<> yieldToLoop();
}  // namespace bm
