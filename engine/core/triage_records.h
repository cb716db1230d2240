#pragma once
// The triage records in the store: one row each (the fields the views sort and filter on in
// columns of their own, the rest in a JSON body) and their texts in a table apart, read only
// when asked for. Every function takes the connection it runs on: Store::write() for changes,
// Store::db() or a reading connection for reads.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/sqlite.h"
#include "engine/core/triage_record.h"

namespace bm::core::records {

// The triage views: "review", "clients", "notifications", "spam"; anything else is "all".
// Records in state "deleted" are in none. "review" (« À traiter ») also lists mail still waiting for
// its deep analysis, so that it can be decided before a model answers.
bool inView(const TriageRecord& record, std::string_view view);

bool exists(Db& db, std::string_view id);
std::optional<TriageRecord> find(Db& db, std::string_view id);
// The record's text; empty when there is none.
std::string text(Db& db, std::string_view id);
// Adds a record that does not exist yet, with its text.
void insert(Db& db, const TriageRecord& record, std::string_view text);
// Writes the record's row again (its text stays as it is).
void update(Db& db, const TriageRecord& record);

// The records of a view, newest first (by `date`), at most `limit`.
std::vector<TriageRecord> view(Db& db, std::string_view view, std::size_t limit);

// Over the records not "deleted", as the status route counts them.
struct Counts {
  std::int64_t review = 0;         // "review", "consent" or "pending"
  std::int64_t consent = 0;        // "consent"
  std::int64_t clients = 0;        // clients waiting for a reply, not handled
  std::int64_t notifications = 0;  // notifications not handled
  std::int64_t spam = 0;           // spam or phishing
};
Counts counts(Db& db);

// Ids of the records in `state`, in the order they were made.
std::vector<std::string> idsInState(Db& db, std::string_view state);
// Records with a server action noted and not yet done, in the order they were made.
std::vector<TriageRecord> withServerAction(Db& db);
// Client records waiting for a reply, not handled and not deleted (a deleted record is in no list,
// so nothing could ever mark it handled).
std::vector<TriageRecord> waitingClients(Db& db);
// Per lower-case sender address, its client records waiting for a reply (as waitingClients).
std::map<std::string, std::int64_t, std::less<>> waitingBySender(Db& db);
// The records whose sender address (lower case) is `address`, in the order they were made.
std::vector<TriageRecord> fromSender(Db& db, std::string_view address);
// Ids of the records of `categories`, in the order they were made.
std::vector<std::string> idsInCategories(Db& db, const std::vector<std::string>& categories);
// The records that may have fed order tracking: of category "order" or "carrier", or holding an
// order key; in the order they were made.
std::vector<TriageRecord> orderMailCandidates(Db& db);
// Every record's id.
std::vector<std::string> ids(Db& db);

// The account ids records name (the empty text for records of an older format that name none).
std::set<std::string> accountIds(Db& db);
// Removes every record of the account; answers their ids.
std::set<std::string> removeAccount(Db& db, std::string_view accountId);
// The lower-case sender addresses of all records.
std::set<std::string> senders(Db& db);
std::int64_t size(Db& db);

}  // namespace bm::core::records
