#pragma once
// Reading outside input (MIME, HTML) costs processor time in proportion to its size, which for a
// large or hostile mail is more than the loop may be held: that work runs on one thread beside
// the loop, one job at a time. A job takes its input by value and hands back a value; nothing
// the loop uses is shared with it.
#include <boost/asio/thread_pool.hpp>

#include <type_traits>
#include <utility>

#include "engine/core/async.h"

namespace bm::core {

class Worker {
 public:
  Worker() = default;
  // Jobs not started are dropped; the running one is waited for.
  ~Worker() = default;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Runs `job` on the worker's thread; its result, or its exception, comes back on the loop.
  template <typename Job>
  Task<std::invoke_result_t<Job&>> run(Job job) {
    using Result = std::invoke_result_t<Job&>;
    co_return co_await asio::co_spawn(
        pool_.get_executor(), [job = std::move(job)]() mutable -> Task<Result> { co_return job(); },
        asio::use_awaitable);
  }

 private:
  asio::thread_pool pool_{1};
};

}  // namespace bm::core
