#pragma once
// The one queue every new mail of every account passes: handled one at a time, in arrival
// order, with the changes in the inbox numbering in between. A backlog of thousands of mails is
// recorded in batches, one commit each, and lets routes answer between two mails.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "engine/core/accounts.h"
#include "engine/core/context.h"
#include "engine/mail/message.h"
#include "engine/service/live_accounts.h"
#include "engine/service/triage/intake.h"

namespace bm::service {

// Where an account's watching stands when its inbox is opened: the server's UIDVALIDITY and the
// UID after which mail is handed over; `reset` when the provider did not go on from the stored
// last UID (first start, renumbered inbox).
struct InboxMark {
  std::uint32_t uidValidity = 0;
  std::uint32_t lastUid = 0;
  bool reset = false;
};

class MailQueue {
 public:
  // At most this many mails, or this long, share one commit.
  static constexpr std::size_t BATCH_MAILS = 200;
  static constexpr std::chrono::milliseconds BATCH_TIME{100};

  MailQueue(core::Context& context, core::Accounts& accounts, LiveAccounts& live, Intake& intake);
  ~MailQueue();

  // Queues one new mail of an account; returns at once. A failure to handle it becomes the last error.
  void onMail(const std::string& accountId, mail::MailRecord mail);
  // Queues a change of an account's inbox numbering, in order with its mail.
  void onInbox(const std::string& accountId, InboxMark mark);
  bool busy() const { return running_ || !arrivals_.empty(); }
  // Holds what arrives until resume(), while start-up rewrites records.
  void hold() { ready_ = false; }
  void resume();

 private:
  struct Arrival {
    std::string accountId;
    std::optional<mail::MailRecord> mail;
    InboxMark mark;
  };
  void queue(Arrival arrival);
  void start();
  Task<> drain();
  void applyMark(const std::string& accountId, const InboxMark& mark);

  core::Context& context_;
  core::Accounts& accounts_;
  LiveAccounts& live_;
  Intake& intake_;
  std::deque<Arrival> arrivals_;
  bool running_ = false;
  bool ready_ = true;
  std::shared_ptr<bool> alive_;
};

}  // namespace bm::service
