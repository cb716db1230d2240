#pragma once
// The triage's hands on the mail server: moves and deletions of the mails of its records.
//
// Durability: an action is first noted on its record (`pendingMove` / `pendingDelete`) and only
// run once that note is on disk; start-up runs again what a stop interrupted. A SIGKILL thus never
// leaves a moved mail without its record, nor a record that names the wrong folder for good.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/context.h"
#include "engine/core/triage_record.h"
#include "engine/mail/message.h"
#include "engine/service/live_accounts.h"

namespace bm::service {

class Mover {
 public:
  // A move whose mail the server could not locate runs again this many times, after this delay
  // times its tries.
  static constexpr int MAX_RETRIES = 5;
  static constexpr std::chrono::seconds RETRY_DELAY{2};

  Mover(core::Context& context, LiveAccounts& live);
  ~Mover();

  // Notes on `record` a move of its mail to `folder`, or its deletion (the record's state becomes
  // `stateOnFailure` should that fail). The caller saves the record before its next wait; the
  // action runs after that.
  void queueMove(core::TriageRecord& record, const std::string& folder);
  void queueRemove(core::TriageRecord& record, std::string stateOnFailure);
  // Moves the record's mail once the note is on disk, and waits: false (and the last error) on
  // failure.
  Task<bool> moveTo(std::string id, std::string folder);
  // Deletes the record's mail through its provider and waits; throws the provider's failure.
  Task<> remove(std::string id);

  // Holds every action until resume(), while the providers start.
  void hold() { ready_ = false; }
  // Queues again the actions a stop interrupted, and lets every action run.
  void resume();
  bool busy() const { return running_ || !actions_.empty() || retrying_ > 0; }

 private:
  struct Action;
  void queue(std::shared_ptr<Action> action);
  void start();
  Task<> drain();
  // Actions moving mail of one account and folder into one target, sent to the server at once.
  Task<> moveTogether(const std::vector<std::shared_ptr<Action>>& group);
  Task<> run(std::shared_ptr<Action> action);
  // Clears the record's note; on success the record names the target; on failure its state may
  // change to the action's state on failure.
  // The note stays while a later action of its kind waits for the same mail; a mail moved takes
  // its UID in the target (none when the server did not say).
  void finish(Action& action, bool done, std::exception_ptr error = nullptr,
              std::optional<std::uint32_t> uid = std::nullopt);
  static std::string noteKey(const Action& action);
  // Counts the action out once; true when no other of its kind waits for the same mail.
  bool endAction(Action& action);
  Task<> runAndWait(std::shared_ptr<Action> action);

  core::Context& context_;
  LiveAccounts& live_;
  std::deque<std::shared_ptr<Action>> actions_;
  // Queued and unfinished actions by kind and mail: the record's note stays until the last.
  std::map<std::string, int, std::less<>> outstanding_;
  bool running_ = false;
  int retrying_ = 0;  // moves waiting to run again
  bool ready_ = true;
  std::shared_ptr<bool> alive_;
};

// Where a record's mail is on the server: its folder, its UID there (none when the record's UID
// belongs to another folder), its Message-ID.
mail::MessageRef messageRefOf(const core::TriageRecord& record);

}  // namespace bm::service
