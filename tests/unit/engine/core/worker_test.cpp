#include "engine/core/worker.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/run_task.h"

namespace bm::core {
namespace {

using namespace std::chrono_literals;

TEST(Worker, RunsJobsBesideTheLoopAndHandsBackTheirResultsAndFailures) {
  boost::asio::io_context io;
  Worker worker;
  const auto loop = std::this_thread::get_id();
  EXPECT_NE(test::runTask(io, worker.run([] { return std::this_thread::get_id(); })), loop);
  EXPECT_EQ(test::runTask(io, worker.run([text = std::string("ab")] { return text + "c"; })), "abc");
  EXPECT_THROW(test::runTask(io, worker.run([]() -> int { throw std::runtime_error("illisible"); })), std::runtime_error);

  // While a job works, the loop goes on: here the job waits for what only the loop can do.
  std::promise<void> fired;
  auto seen = fired.get_future().share();
  boost::asio::steady_timer timer(io, 10ms);
  timer.async_wait([&](boost::system::error_code) { fired.set_value(); });
  EXPECT_TRUE(test::runTask(io, worker.run([seen] { return seen.wait_for(30s) == std::future_status::ready; })));
}

}  // namespace
}  // namespace bm::core
