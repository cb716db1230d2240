#include "engine/service/triage/mover.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>

#include <map>
#include <tuple>

#include "engine/core/log.h"
#include "engine/core/triage_records.h"
#include "engine/http/router.h"

namespace bm::service {

namespace {
// Records looked up or written between two turns of the loop while a large batch is handled.
constexpr std::size_t BATCH_PER_TURN = 200;
}  // namespace

struct Mover::Action {
  std::string id;
  bool remove = false;
  std::string target;
  bool resume = false;         // run again after a stop: the mail may already be there
  std::string stateOnFailure;  // a deletion by the triage that fails leaves the record "auto"
  bool finished = false;
  bool ended = false;  // no longer counted among the mail's outstanding actions
  int retries = 0;     // runs again because the server could not say where the mail was
  std::exception_ptr error;
  std::unique_ptr<asio::steady_timer> done;  // cancelled when finished, for a waiting decision
};

mail::MessageRef messageRefOf(const core::TriageRecord& record) {
  mail::MessageRef ref{record.folder.empty() ? "INBOX" : record.folder, 0, record.messageId};
  // UIDs are per folder: one of another folder would name another mail, or none.
  if (record.uid && record.uidFolder.value_or("INBOX") == ref.folder) ref.uid = *record.uid;
  if (ref.messageId && ref.messageId->empty()) ref.messageId.reset();
  return ref;
}

Mover::Mover(core::Context& context, LiveAccounts& live)
    : context_(context), live_(live), alive_(std::make_shared<bool>(true)) {}

Mover::~Mover() { *alive_ = false; }

void Mover::queueMove(core::TriageRecord& record, const std::string& folder) {
  record.pendingMove = folder;
  auto action = std::make_shared<Action>();
  action->id = record.id;
  action->target = folder;
  queue(std::move(action));
}

void Mover::queueRemove(core::TriageRecord& record, std::string stateOnFailure) {
  record.pendingDelete = true;
  auto action = std::make_shared<Action>();
  action->id = record.id;
  action->remove = true;
  action->stateOnFailure = std::move(stateOnFailure);
  queue(std::move(action));
}

void Mover::queue(std::shared_ptr<Action> action) {
  ++outstanding_[noteKey(*action)];
  actions_.push_back(std::move(action));
  start();
}

std::string Mover::noteKey(const Action& action) { return (action.remove ? "delete:" : "move:") + action.id; }

bool Mover::endAction(Action& action) {
  if (action.ended) return false;
  action.ended = true;
  auto left = outstanding_.find(noteKey(action));
  if (left == outstanding_.end()) return true;
  if (--left->second > 0) return false;
  outstanding_.erase(left);
  return true;
}

void Mover::start() {
  if (!ready_ || running_ || actions_.empty()) return;
  running_ = true;
  // After the caller's present step, which saves the record the action was noted on.
  asio::post(context_.executor, [this, alive = alive_] {
    if (*alive) spawn(context_.executor, drain());
  });
}

Task<> Mover::drain() {
  auto alive = alive_;
  while (*alive && !actions_.empty()) {
    // One write makes every action queued so far safe to run: records first, then the server.
    std::vector<std::shared_ptr<Action>> batch(actions_.begin(), actions_.end());
    actions_.clear();
    std::exception_ptr unwritten;
    try {
      co_await context_.store.durable();
    } catch (...) {
      unwritten = std::current_exception();
    }
    if (!*alive) co_return;
    if (unwritten) {
      for (auto& action : batch) {
        live_.setLastError(core::errorText(unwritten));
        finish(*action, false, unwritten);
      }
      continue;
    }
    // Moves out of one folder into one target go to the server together (a backlog moves
    // thousands). A mail with several actions in the batch has them run alone, in order.
    std::map<std::string, int, std::less<>> actionsOf;
    for (const auto& action : batch) ++actionsOf[action->id];
    std::map<std::tuple<std::string, std::string, std::string>, std::vector<std::shared_ptr<Action>>> together;
    std::vector<std::shared_ptr<Action>> alone;
    std::size_t looked = 0;
    for (auto& action : batch) {
      auto record = core::records::find(context_.store.db(), action->id);
      std::string from = record ? messageRefOf(*record).folder : "";
      if (record && !action->remove && actionsOf[action->id] == 1 && from != action->target)
        together[{record->accountId, from, action->target}].push_back(action);
      else
        alone.push_back(action);
      if (++looked % BATCH_PER_TURN == 0) {
        co_await yieldToLoop();
        if (!*alive) co_return;
      }
    }
    for (auto& [key, group] : together) {
      co_await moveTogether(group);
      if (!*alive) co_return;
    }
    for (auto& action : alone) {
      co_await run(action);
      if (!*alive) co_return;
    }
  }
  if (*alive) running_ = false;
}

Task<> Mover::moveTogether(const std::vector<std::shared_ptr<Action>>& group) {
  auto alive = alive_;
  std::vector<std::shared_ptr<Action>> moving;
  std::vector<mail::MessageRef> refs;
  std::shared_ptr<mail::Provider> provider;
  for (const auto& action : group) {
    auto record = core::records::find(context_.store.db(), action->id);
    if (!record) {
      finish(*action, false);
      continue;
    }
    if (!provider) provider = live_.running(record->accountId);
    moving.push_back(action);
    refs.push_back(messageRefOf(*record));
  }
  if (!provider || moving.size() < 2) {
    for (const auto& action : moving) {
      co_await run(action);
      if (!*alive) co_return;
    }
    co_return;
  }
  std::vector<mail::Provider::Moved> outcomes;
  try {
    outcomes = co_await provider->moveAll(std::move(refs), group.front()->target);
  } catch (...) {
    outcomes.assign(moving.size(), mail::Provider::Moved{std::current_exception(), std::nullopt});
  }
  if (!*alive) co_return;
  for (std::size_t i = 0; i < moving.size(); ++i) {
    if (!outcomes[i].failure) {
      finish(*moving[i], true, nullptr, outcomes[i].uid);
      if ((i + 1) % BATCH_PER_TURN == 0) {
        co_await yieldToLoop();
        if (!*alive) co_return;
      }
      continue;
    }
    // Alone again: that path looks for the mail in its target too, and reports what failed.
    co_await run(moving[i]);
    if (!*alive) co_return;
  }
}

void Mover::finish(Action& action, bool done, std::exception_ptr error, std::optional<std::uint32_t> uid) {
  action.error = error;
  // A later action of the same kind on this mail still needs the note, should a stop come first.
  const bool last = endAction(action);
  if (auto record = core::records::find(context_.store.db(), action.id)) {
    if (last && action.remove)
      record->pendingDelete = false;
    else if (last)
      record->pendingMove.reset();
    if (done && !action.remove) {
      record->folder = action.target;
      record->uid = uid;
      record->uidFolder = uid ? std::optional<std::string>(action.target) : std::nullopt;
    }
    if (!done && !action.stateOnFailure.empty()) record->state = action.stateOnFailure;
    core::records::update(context_.store.write(), *record);
  }
  action.finished = true;
  if (action.done) action.done->cancel();
}

Task<> Mover::run(std::shared_ptr<Action> shared) {
  Action& action = *shared;
  auto alive = alive_;
  auto record = core::records::find(context_.store.db(), action.id);
  if (!record) {
    finish(action, false);
    co_return;
  }
  mail::MessageRef ref = messageRefOf(*record);
  auto provider = live_.running(record->accountId);
  if (!provider) {
    live_.setLastError("Compte indisponible", record->accountId);
    finish(action, false, std::make_exception_ptr(http::HttpError(404, "Compte indisponible")));
    co_return;
  }
  if (!action.remove && ref.folder == action.target) {
    finish(action, true, nullptr, ref.uid ? std::optional<std::uint32_t>(ref.uid) : std::nullopt);
    co_return;
  }
  std::exception_ptr failure;
  std::optional<std::uint32_t> landed;
  try {
    if (action.remove)
      co_await provider->remove(ref);
    else
      landed = co_await provider->move(ref, action.target);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*alive) co_return;
  if (!failure) {
    finish(action, true, nullptr, landed);
    co_return;
  }
  // The mail may have got there before a stop cut the record's update short.
  bool there = false, asked = true;
  try {
    if (!action.remove && ref.messageId) {
      // Named, not a braced temporary in the co_await: GCC 12 destroys those twice.
      mail::MessageRef inTarget{action.target, 0, ref.messageId};
      landed = co_await provider->find(inTarget);
      there = landed.has_value();
    } else if (action.resume) {
      there = !(co_await provider->find(ref)).has_value();
    }
  } catch (...) {
    asked = false;
  }
  if (!*alive) co_return;
  if (there) {
    finish(action, true, nullptr, landed);
    co_return;
  }
  // The server could not say where the mail is (it may have moved before a stop): a move keeps its
  // note and runs again, so the record ends naming the folder the mail is in.
  if (!asked && !action.remove && action.retries < MAX_RETRIES) {
    ++action.retries;
    ++retrying_;
    spawn(context_.executor, [](Mover& self, std::shared_ptr<bool> alive, std::shared_ptr<Action> action,
                                std::chrono::milliseconds delay) -> Task<> {
      co_await sleepFor(delay);
      if (!*alive) co_return;
      --self.retrying_;
      self.actions_.push_back(std::move(action));
      self.start();
    }(*this, alive_, shared, RETRY_DELAY * action.retries));
    co_return;
  }
  live_.setLastError(core::errorText(failure), record->accountId);
  finish(action, false, failure);
}

Task<> Mover::runAndWait(std::shared_ptr<Action> action) {
  action->done = std::make_unique<asio::steady_timer>(context_.executor, asio::steady_timer::time_point::max());
  queue(action);
  while (!action->finished) {
    boost::system::error_code ec;
    co_await action->done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (action->error) std::rethrow_exception(action->error);
}

Task<bool> Mover::moveTo(std::string id, std::string folder) {
  if (auto record = core::records::find(context_.store.db(), id)) {
    record->pendingMove = folder;
    core::records::update(context_.store.write(), *record);
  }
  auto action = std::make_shared<Action>();
  action->id = std::move(id);
  action->target = std::move(folder);
  try {
    co_await runAndWait(action);
  } catch (...) {
    co_return false;  // the last error says why
  }
  co_return true;
}

Task<> Mover::remove(std::string id) {
  if (auto record = core::records::find(context_.store.db(), id)) {
    record->pendingDelete = true;
    core::records::update(context_.store.write(), *record);
  }
  auto action = std::make_shared<Action>();
  action->id = std::move(id);
  action->remove = true;
  co_await runAndWait(action);
}

void Mover::resume() {
  for (const auto& record : core::records::withServerAction(context_.store.db())) {
    auto action = std::make_shared<Action>();
    action->id = record.id;
    action->resume = true;
    if (record.pendingMove)
      action->target = *record.pendingMove;
    else
      action->remove = true;
    queue(std::move(action));
  }
  ready_ = true;
  start();
}

}  // namespace bm::service
