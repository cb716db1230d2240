#pragma once
// Acting on a final verdict: the record takes the verdict, the mail is moved or put before the
// user, client mail waits for a reply, order mail feeds order tracking, notices are raised and
// the journal says what was done.
#include <string_view>

#include "engine/core/accounts.h"
#include "engine/core/context.h"
#include "engine/core/triage_record.h"
#include "engine/service/triage/journal.h"
#include "engine/service/triage/mover.h"
#include "engine/service/triage/order_feed.h"
#include "engine/service/triage/verdict.h"

namespace bm::service {

class Settling {
 public:
  Settling(core::Context& context, core::Accounts& accounts, Mover& mover, OrderFeed& orders, Journal& journal)
      : context_(context), accounts_(accounts), mover_(mover), orders_(orders), journal_(journal) {}

  // Settles the record (with its text) on the verdict. The caller saves the record before its
  // next wait; moves and deletions run behind, once it is on disk.
  void settle(core::TriageRecord& record, const TriageVerdict& verdict, std::string_view text);

 private:
  // Files the sender of a client mail as a client contact.
  void fileClient(const core::TriageRecord& record);

  core::Context& context_;
  core::Accounts& accounts_;
  Mover& mover_;
  OrderFeed& orders_;
  Journal& journal_;
};

}  // namespace bm::service
