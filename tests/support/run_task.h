/*
 * Drives coroutines to their end on a caller-supplied io_context for tests. runTask spawns the
 * Task with a completion handler that records the exception and, for a value, the result. It then
 * runs handlers one at a time until that handler has run or the limit passes. runUntil runs the
 * loop in 10 ms slices until a predicate holds.
 */
#pragma once
// Runs one engine coroutine to its end on a fresh loop, for tests; fails the wait after `limit`.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

#include "engine/core/async.h"

namespace bm::test {

// The two branches exist because co_spawn's completion handler must take a T value exactly when T
// is not void.
template <typename T>
T runTask(boost::asio::io_context& io, Task<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::exception_ptr error;
  // Set only by the completion handler, which runs on this thread inside run_one_for.
  bool done = false;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
      error = e;
      done = true;
    });
    // restart clears the stopped state a previous run left behind; without it run_one_for would
    // return at once.
    io.restart();
    // run_one_for runs at most one handler per call, so done is checked again after each one.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < deadline) io.run_one_for(deadline - std::chrono::steady_clock::now());
    if (!done) throw std::runtime_error("task did not end in time");
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<T> result;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
      error = e;
      // result stays empty on failure; the rethrow below comes before it is read.
      if (!e) result.emplace(std::move(value));
      done = true;
    });
    io.restart();
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < deadline) io.run_one_for(deadline - std::chrono::steady_clock::now());
    if (!done) throw std::runtime_error("task did not end in time");
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }
}

// Runs the loop until `done()` holds; false when `limit` passes first.
template <typename Predicate>
bool runUntil(boost::asio::io_context& io, Predicate done, std::chrono::milliseconds limit) {
  io.restart();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    io.run_one_for(std::chrono::milliseconds(10));
    // A loop that ran out of work is stopped; restarting it lets handlers posted later run while
    // the predicate is polled.
    if (io.stopped()) io.restart();
  }
  return true;
}

}  // namespace bm::test
