#include "engine/core/state.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cassert>
#include <future>
#include <unordered_map>

#include "common/files.h"
#include "engine/core/json_file.h"
#include "engine/core/log.h"

namespace bm::core {

// Serialising happens on the loop (the state is only ever touched there); the disk write and its
// fsync happen on one writer thread, so a large state does not stall the loop and writes stay in order.
// Triage records make up nearly all of a large state and few change between two writes, so each
// record's text is kept from one write to the next and made again only when marked changed.
struct State::Impl {
  using Piece = std::shared_ptr<const std::string>;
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

  struct TextHash : std::hash<std::string_view> {
    using is_transparent = void;
  };
  // `"<id>":<record>` by triage id, as last written; a change drops the text of what it touched.
  std::unordered_map<std::string, Piece, TextHash, std::equal_to<>> recordTexts;

  static std::string joined(const std::vector<Piece>& pieces) {
    std::size_t size = 0;
    for (const auto& p : pieces) size += p->size();
    std::string out;
    out.reserve(size);
    for (const auto& p : pieces) out += *p;
    return out;
  }

  // The whole state as JSON text, in pieces that the writer thread joins.
  std::vector<Piece> serialise() {
    static const Piece comma = std::make_shared<const std::string>(",");
    std::vector<Piece> pieces;
    std::string text = "{";
    auto endText = [&] {
      pieces.push_back(std::make_shared<const std::string>(std::move(text)));
      text.clear();
    };
    bool firstKey = true;
    for (const auto& kv : *state) {
      if (!firstKey) text.push_back(',');
      firstKey = false;
      appendJson(text, json::string(kv.key()));
      text.push_back(':');
      if (kv.key() != "messages" || !kv.value().is_object() || kv.value().get_object().empty()) {
        appendJson(text, kv.value());
        continue;
      }
      text.push_back('{');
      endText();
      const json::object& records = kv.value().get_object();
      pieces.reserve(2 * records.size() + 2);
      bool firstRecord = true;
      for (const auto& record : records) {
        auto it = recordTexts.find(std::string_view(record.key()));
        if (it == recordTexts.end()) {
          std::string t;
          appendJson(t, json::string(record.key()));
          t.push_back(':');
          appendJson(t, record.value());
          it = recordTexts.emplace(record.key(), std::make_shared<const std::string>(std::move(t))).first;
        }
        if (!firstRecord) pieces.push_back(comma);
        firstRecord = false;
        pieces.push_back(it->second);
      }
      text.push_back('}');
    }
    text.push_back('}');
    endText();
    // A record changed without being marked would be written stale.
    assert(joined(pieces) == toJson(*state));
    return pieces;
  }

  std::future<void> write() {
    if (!keep.empty()) {
      // Said once when read; the state lives in memory only.
      std::promise<void> skipped;
      skipped.set_value();
      return skipped.get_future();
    }
    auto pieces = std::make_shared<std::vector<Piece>>(serialise());
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    asio::post(writer, [path = file, pieces, done] {
      try {
        std::vector<std::string_view> views;
        views.reserve(pieces->size());
        for (const auto& piece : *pieces) views.emplace_back(*piece);
        writeFileAtomic(path, views, 0600);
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

void State::touchMessage(std::string_view id) {
  // A removed record is marked too, so no text outlives its record.
  if (auto it = impl_->recordTexts.find(id); it != impl_->recordTexts.end()) impl_->recordTexts.erase(it);
  touchOutsideMessages();
}

void State::touch() {
  impl_->recordTexts.clear();
  touchOutsideMessages();
}

void State::touchOutsideMessages() {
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
  impl_->recordTexts.clear();
  impl_->write().get();
}

}  // namespace bm::core
