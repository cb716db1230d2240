#pragma once
// The triage's road into order tracking: order events read out of settled records, and the
// order mails of accounts without triage.
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/accounts.h"
#include "engine/core/context.h"
#include "engine/core/triage_record.h"
#include "engine/service/live_accounts.h"
#include "engine/service/triage/journal.h"

namespace bm::service {

class OrderFeed {
 public:
  OrderFeed(core::Context& context, core::Accounts& accounts, LiveAccounts& live, Journal& journal)
      : context_(context), accounts_(accounts), live_(live), journal_(journal) {}

  // Reads an order event out of the record and its text and merges it into the orders; sets the
  // record's `orderKey` (the caller saves the record) and answers the key, or nothing. With
  // `notice`, a new order or a changed status of a recent mail raises a notice.
  std::optional<std::string> feed(core::TriageRecord& record, std::string_view text, bool notice);
  // Order tracking of one mail of an account without triage: a record of its own ("lite") is kept
  // only when the mail is about an order.
  Task<> trackOrders(core::TriageRecord record, std::string text);

 private:
  core::Context& context_;
  core::Accounts& accounts_;
  LiveAccounts& live_;
  Journal& journal_;
};

// The order-word pattern: a notification whose subject matches it may be about an order.
bool isOrderish(std::string_view text);
// A record and its text as order tracking reads a mail: {id, subject, text, date, from}.
json::object orderMail(const core::TriageRecord& record, std::string_view text);

}  // namespace bm::service
