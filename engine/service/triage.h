#pragma once
// The triage: every new mail of an account with triage on is classified from cheap to costly
// (rules, then the local model, then Claude where still needed and allowed), kept as one triage
// record in the state, and acted on (moved, marked as waiting for a reply, put before the user).
//
// Durability: a record and the account's last UID live in the same state file, so they are
// written together. A server action (move or deletion) is first noted on the record as
// `pendingMove` / `pendingDelete` and only run once that note is on disk; start-up runs again
// what a crash interrupted. A SIGKILL thus never leaves a moved mail without its record, nor a
// record that names the wrong folder for good.
#include <chrono>
#include <cstdint>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/json.h"
#include "engine/analysis/rules.h"
#include "engine/core/async.h"
#include "engine/mail/message.h"

namespace bm::service {

class MailService;

// A verdict with the step that gave it.
struct TriageVerdict {
  analysis::Verdict verdict;
  std::string via = "rules";
};

struct ClaudeStats {
  std::int64_t total = 0;
  std::int64_t today = 0;
  std::int64_t week = 0;
};

// Where an account's watching stands when its inbox is opened: the server's UIDVALIDITY and the
// UID after which mail is handed over; `reset` when the provider did not go on from the stored
// last UID (first start, renumbered inbox).
struct InboxMark {
  std::uint32_t uidValidity = 0;
  std::uint32_t lastUid = 0;
  bool reset = false;
};

class Triage {
 public:
  static constexpr std::int64_t RECENT_MS = 48LL * 3600 * 1000;
  static constexpr std::size_t DEEP_BACKLOG = 400;
  static constexpr std::size_t MAX_FEEDBACK = 500;
  static constexpr std::size_t CLAUDE_DAYS = 90;
  static constexpr int LOCAL_TRIES = 3;
  static constexpr std::chrono::seconds LOCAL_RETRY{60};
  static constexpr std::size_t SNIPPET_CHARS = 160;

  explicit Triage(MailService& service);
  ~Triage();

  // Queues one new mail of an account; returns at once.
  void onMail(const std::string& accountId, mail::MailRecord mail);
  // Queues a change of an account's inbox numbering, in order with its mail.
  void onInbox(const std::string& accountId, InboxMark mark);
  // Triage of one mail in its JSON form (a mail record or a full message).
  Task<> handle(std::string accountId, json::object mail);

  void enqueueDeep(const std::string& id);
  // Acts on a final verdict. Moves and deletions run behind it, once the record is on disk.
  void settle(const std::string& id, const TriageVerdict& verdict);
  // The user's decision; answers the record. Throws HttpError for a refused decision.
  Task<json::object> decide(std::string id, json::object body);
  Task<json::object> answerConsent(std::string id, bool allow);
  // Claude's analysis on the user's request; answers the record.
  Task<json::object> analyze(std::string id);

  // Moves the record's mail to `folder` once the record is on disk; false (and the last error)
  // on failure.
  Task<bool> moveTo(std::string id, std::string folder);
  // Deletes the record's mail through its provider; throws the provider's failure.
  Task<> remove(std::string id);
  // Runs again the server actions a stop interrupted (after the accounts started).
  void resumeServerActions();
  // Drops the UIDs that records moved before UIDs followed moves still hold from the inbox: in
  // their folder those name another mail, or none.
  void forgetForeignUids();

  void countClaude();
  ClaudeStats claudeStats() const;
  void feedback(const json::object& record, std::string_view action);
  void journal(const json::object& record, const json::object& extra = {});
  // Order tracking of one mail of an account without triage.
  Task<> trackOrders(std::string accountId, std::string id, json::object mail);
  // Feeds order tracking from a settled record; the order's key when one was fed.
  std::optional<std::string> feedOrders(json::object& record, bool notice, const std::string* text = nullptr);

  // The state's record for `id`, or null. Never keep it across a wait: the map may move.
  json::object* record(std::string_view id);
  // True while mail, analyses or server actions wait (for tests and the benchmark).
  bool busy() const;
  // A shorter wait before a failed local analysis is tried again, for tests.
  void setLocalRetry(std::chrono::milliseconds delay) { localRetry_ = delay; }

 private:
  struct ServerAction;
  struct Arrival;

  void queueArrival(std::unique_ptr<Arrival> arrival);
  Task<> drainMail();
  Task<> drainDeep();
  // Takes one queued record through the deep analysis and acts on the result.
  Task<> analyseOne(std::string id);
  Task<> drainServerActions();
  Task<> runServerAction(ServerAction& action);
  // Actions moving mail of one account and folder into one target, sent to the server at once.
  Task<> moveTogether(const std::vector<std::shared_ptr<ServerAction>>& group, std::shared_ptr<bool> alive);
  // Ends an action on its record: its note dropped unless a later one of its kind waits; a mail
  // moved now takes the target folder and its UID there (erased when the server did not say).
  void finishServerAction(ServerAction& action, bool moved, std::optional<std::uint32_t> uid = std::nullopt);
  void queueServerAction(std::shared_ptr<ServerAction> action);
  static std::string noteKey(const ServerAction& action);
  // Counts the action out once; true when no other of its kind waits for the same mail.
  bool endServerAction(ServerAction& action);
  void dropNote(ServerAction& action, json::object& rec);
  Task<> runAction(std::shared_ptr<ServerAction> action);
  void applyMark(const std::string& accountId, const InboxMark& mark);

  struct DeepResult;
  Task<DeepResult> deepAnalysis(std::string id, analysis::Verdict rules);

  MailService& service_;
  std::deque<std::unique_ptr<Arrival>> mailQueue_;
  bool mailRunning_ = false;
  std::deque<std::string> deepQueue_;
  std::set<std::string, std::less<>> deepQueued_;
  bool deepRunning_ = false;
  std::deque<std::shared_ptr<ServerAction>> actions_;
  bool actionsRunning_ = false;
  // Queued and unfinished server actions by kind and mail: the record's note stays until the last.
  std::map<std::string, int, std::less<>> outstanding_;
  std::shared_ptr<bool> alive_;
  std::chrono::milliseconds localRetry_ = LOCAL_RETRY;
  std::ofstream journalFile_;  // kept open: a backlog writes thousands of lines

 public:
  // Server actions wait for this until the accounts have started.
  bool actionsReady = true;
  void startServerActions();
};

// The record without its text, as lists answer it.
json::object withoutText(const json::object& record);
// `<account id>:<Message-ID>`, or `<account id>:uid-<uid>` without a Message-ID.
std::string triageId(std::string_view accountId, const json::object& mail);
// Less than 48 hours before now; a date that does not read is not recent.
bool isRecent(const json::object& record);

}  // namespace bm::service
