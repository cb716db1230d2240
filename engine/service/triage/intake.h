#pragma once
// The triage of one new mail: its record made and stored before any wait, then the rules (and
// the prefilter) either settle it at once or leave it to the deep analysis. Mail of accounts
// without triage goes at most to a notice and to order tracking.
#include <string>
#include <string_view>

#include "engine/core/accounts.h"
#include "engine/core/context.h"
#include "engine/core/triage_record.h"
#include "engine/mail/message.h"
#include "engine/service/learner.h"
#include "engine/service/triage/deep_analysis.h"
#include "engine/service/triage/order_feed.h"
#include "engine/service/triage/settling.h"

namespace bm::service {

class Intake {
 public:
  static constexpr std::size_t SNIPPET_CHARS = 160;

  Intake(core::Context& context, core::Accounts& accounts, Learner& learner, Settling& settling, DeepAnalysis& deep,
         OrderFeed& orders)
      : context_(context), accounts_(accounts), learner_(learner), settling_(settling), deep_(deep), orders_(orders) {}

  // `mail` holds the mail's part of a record (recordOf below); `text` its text.
  Task<> handle(std::string accountId, core::TriageRecord mail, std::string text);

 private:
  core::Context& context_;
  core::Accounts& accounts_;
  Learner& learner_;
  Settling& settling_;
  DeepAnalysis& deep_;
  OrderFeed& orders_;
};

// A new mail as a record's mail part.
core::TriageRecord recordOf(const mail::MailRecord& mail);
// A message read whole (by a rescan) as a record's mail part; its text is bounded as a new mail's.
core::TriageRecord recordOf(const mail::FullMessage& message);
// `<account id>:<Message-ID>`, or `<account id>:uid-<uid>` without a Message-ID.
std::string triageId(std::string_view accountId, const core::TriageRecord& mail);

}  // namespace bm::service
