/*
 * Passes every new mail and inbox mark through one deque, emptied by a single drain coroutine that
 * start() launches only when the queue is not held and no drain is running. Each mail goes to
 * Intake and each mark is written to the store, inside a store batch that is reset after 200 items
 * or 100 ms. A shared alive flag lets the coroutine stop once the queue is destroyed.
 */
#include "engine/service/triage/mail_queue.h"

#include "engine/core/log.h"
#include "engine/core/store_keys.h"

namespace bm::service {

MailQueue::MailQueue(core::Context& context, core::Accounts& accounts, LiveAccounts& live, Intake& intake)
    : context_(context), accounts_(accounts), live_(live), intake_(intake), alive_(std::make_shared<bool>(true)) {}

// The drain holds its own copy of this flag and checks it after every wait, so it never touches
// the members of a destroyed queue.
MailQueue::~MailQueue() { *alive_ = false; }

void MailQueue::onMail(const std::string& accountId, mail::MailRecord mail) {
  queue(Arrival{accountId, std::move(mail), {}});
}

void MailQueue::onInbox(const std::string& accountId, InboxMark mark) { queue(Arrival{accountId, std::nullopt, mark}); }

void MailQueue::queue(Arrival arrival) {
  arrivals_.push_back(std::move(arrival));
  start();
}

void MailQueue::resume() {
  ready_ = true;
  start();
}

void MailQueue::start() {
  if (ready_ && !running_ && !arrivals_.empty()) {
    running_ = true;
    spawn(context_.executor, drain());
  }
}

Task<> MailQueue::drain() {
  auto alive = alive_;
  std::optional<core::Store::Batch> batch;
  std::size_t inBatch = 0;
  auto batchStart = std::chrono::steady_clock::now();
  while (*alive && !arrivals_.empty()) {
    if (!batch) {
      batch.emplace(context_.store);
      inBatch = 0;
      batchStart = std::chrono::steady_clock::now();
    }
    Arrival arrival = std::move(arrivals_.front());
    arrivals_.pop_front();
    try {
      if (arrival.mail) {
        std::string text = std::move(arrival.mail->text);
        co_await intake_.handle(arrival.accountId, recordOf(*arrival.mail), std::move(text));
      } else {
        applyMark(arrival.accountId, arrival.mark);
      }
    } catch (...) {
      // A mail whose handling throws is dropped, not retried; only its error text is kept.
      if (*alive) live_.setLastError(core::errorText(std::current_exception()));
    }
    if (!*alive) co_return;
    // Resetting the batch ends it, and the next turn of the loop opens a fresh one.
    if (++inBatch >= BATCH_MAILS || std::chrono::steady_clock::now() - batchStart >= BATCH_TIME) batch.reset();
    // A backlog of thousands of mails must not keep routes waiting.
    co_await yieldToLoop();
  }
  // After destruction `running_` is left alone, because the object is gone.
  if (!*alive) co_return;
  batch.reset();
  // This is cleared only once the deque is empty, so an arrival during the last yield is handled
  // by this same loop.
  running_ = false;
}

void MailQueue::applyMark(const std::string& accountId, const InboxMark& mark) {
  // Marks of an account that no longer exists are dropped.
  if (!accounts_.get(accountId)) return;
  core::Db& db = context_.store.write();
  // The stored last UID is replaced only on a reset or when none is stored (0); otherwise the
  // stored value, which may be further along, is kept. The UIDVALIDITY is written every time.
  if (mark.reset || !core::keys::marks(db, accountId).lastUid) core::keys::setLastUid(db, accountId, mark.lastUid);
  core::keys::setUidValidity(db, accountId, mark.uidValidity);
}

}  // namespace bm::service
