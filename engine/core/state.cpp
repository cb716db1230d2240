#include "engine/core/state.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/thread_pool.hpp>

#include <future>

#include "common/files.h"
#include "engine/core/json_file.h"
#include "engine/core/log.h"

namespace bm::core {

// Serialising happens on the loop (the state is only ever touched there); the disk write and its
// fsync happen on one writer thread, so a large state does not stall the loop and writes stay in order.
struct State::Impl {
  Executor executor;
  std::filesystem::path file;
  std::optional<json::object> state;
  std::unique_ptr<asio::steady_timer> timer;
  asio::thread_pool writer{1};

  Impl(Executor ex, std::filesystem::path dataDir) : executor(ex), file(std::move(dataDir) / "state.json") {}

  void load() {
    json::object s = emptyState();
    auto stored = readObjectFile(file, "état vide");
    if (stored.object) overlay(s, *stored.object);
    keep = std::move(stored.keep);
    state = std::move(s);
  }

  std::size_t lastSize = 0;  // the next write is about as large as the last
  std::string keep;  // why state.json must not be written over (unreadable and not movable)

  // Callers of durable(): those the running write serves, and those waiting for the next one.
  struct Waiter {
    asio::steady_timer timer;
    bool done = false;
    std::exception_ptr error;
  };
  bool durableWriting = false;
  std::vector<std::shared_ptr<Waiter>> nextWaiters;

  void startDurableWrite() {
    if (durableWriting || nextWaiters.empty()) return;
    durableWriting = true;
    if (timer) {  // this write carries the scheduled one's changes
      timer->cancel();
      timer.reset();
    }
    auto served = std::make_shared<std::vector<std::shared_ptr<Waiter>>>(std::move(nextWaiters));
    nextWaiters.clear();
    auto pending = std::make_shared<std::future<void>>(write());
    asio::post(writer, [this, pending, served] {
      std::exception_ptr error;
      try {
        pending->get();
      } catch (...) {
        error = std::current_exception();
      }
      asio::post(executor, [this, served, error] {
        for (auto& w : *served) {
          w->done = true;
          w->error = error;
          w->timer.cancel();
        }
        durableWriting = false;
        startDurableWrite();
      });
    });
  }

  std::future<void> write() {
    if (!keep.empty()) {
      // Said once when read; the state lives in memory only.
      std::promise<void> skipped;
      skipped.set_value();
      return skipped.get_future();
    }
    auto content = std::make_shared<std::string>();
    content->reserve(lastSize + lastSize / 8);
    appendJson(*content, *state);
    lastSize = content->size();
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    asio::post(writer, [path = file, content, done] {
      try {
        writeFileAtomic(path, *content, 0600);
        done->set_value();
      } catch (...) {
        done->set_exception(std::current_exception());
      }
    });
    return future;
  }
};

State::State(Executor executor, std::filesystem::path dataDir)
    : impl_(std::make_unique<Impl>(executor, std::move(dataDir))) {}

State::~State() { impl_->writer.join(); }

json::object State::emptyState() {
  return json::object{{"messages", json::object{}}, {"orders", json::object{}}, {"feedback", json::array{}},
                      {"lastUids", json::object{}},  {"contacts", json::object{}}, {"sent", json::array{}},
                      {"ruleSuggestions", nullptr}};
}

json::object& State::get() {
  if (!impl_->state) impl_->load();
  return *impl_->state;
}

bool State::writeScheduled() const { return impl_->timer != nullptr; }

void State::touch() {
  if (impl_->timer) return;
  get();
  impl_->timer = std::make_unique<asio::steady_timer>(impl_->executor, WRITE_DELAY);
  impl_->timer->async_wait([impl = impl_.get()](boost::system::error_code ec) {
    if (ec) return;
    impl->timer.reset();
    auto pending = std::make_shared<std::future<void>>(impl->write());
    // Report a failed write on the loop; the state in memory stays and the next touch tries again.
    asio::post(impl->writer, [pending, ex = impl->executor] {
      try {
        pending->get();
      } catch (...) {
        asio::post(ex, [e = std::current_exception()] { console::uncaught(e); });
      }
    });
  });
}

void State::flush() {
  if (impl_->timer) {
    impl_->timer->cancel();
    impl_->timer.reset();
  }
  get();
  impl_->write().get();
}

Task<> State::durable() {
  get();
  auto waiter = std::make_shared<Impl::Waiter>(
      Impl::Waiter{asio::steady_timer(impl_->executor, asio::steady_timer::time_point::max()), false, nullptr});
  impl_->nextWaiters.push_back(waiter);
  impl_->startDurableWrite();
  while (!waiter->done) {
    boost::system::error_code ec;
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (waiter->error) std::rethrow_exception(waiter->error);
}

void State::reset() {
  impl_->state = emptyState();
  impl_->write().get();
}

}  // namespace bm::core
