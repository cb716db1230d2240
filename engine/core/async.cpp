/*
 * Wraps the asio loop: spawn runs a detached coroutine and reports any exception that escapes it
 * through console::uncaught; sleepFor and yieldToLoop suspend the caller on its own executor.
 */
#include "engine/core/async.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/core/log.h"

namespace bm {

void spawn(Executor executor, Task<> task) {
  asio::co_spawn(executor, std::move(task), [](std::exception_ptr error) {
    if (error) console::uncaught(error);
  });
}

Task<> sleepFor(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<> yieldToLoop() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

}  // namespace bm
