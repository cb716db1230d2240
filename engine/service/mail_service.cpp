/*
 * Runs the mail service. init() first brings the stored records into line with the account file.
 * It then runs two branches at once: one re-checks records and rebuilds orders off the loop,
 * requeues pending analyses and releases new mail; the other starts each account's provider. The
 * mover stays held until both branches end. startAccount and stopAccount share a per-account
 * generation counter, so a start that waited on a stop gives way to any later request.
 * purgeAccount strips an account from records, order events, contacts and marks. router() gathers
 * every route group.
 */
#include "engine/service/mail_service.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <set>

#include "common/js.h"
#include "common/text.h"
#include "engine/analysis/orders.h"
#include "engine/analysis/rules.h"
#include "engine/core/contact_records.h"
#include "engine/core/log.h"
#include "engine/core/order_records.h"
#include "engine/core/store_keys.h"
#include "engine/core/triage_records.h"
#include "engine/mail/addresses.h"
#include "engine/service/client_routes.h"
#include "engine/service/config_routes.h"
#include "engine/service/contact_routes.h"
#include "engine/service/follow_up.h"
#include "engine/service/learner_routes.h"
#include "engine/service/order_routes.h"
#include "engine/service/rule_routes.h"
#include "engine/service/triage_routes.h"
#include "engine/service/unsubscribe_routes.h"
#include "engine/service/writing_routes.h"

namespace bm::service {

namespace {

// Records read off the loop, or written on it, between two turns of the loop at start-up.
constexpr std::size_t RECORDS_PER_TURN = 200;

// A record may be reclassified only when the user has not decided it, it is neither deleted nor
// pending analysis, and its category is client or unknown. An absent category is compared as an
// empty string.
bool reclassifiable(const core::TriageRecord& r) {
  return !r.userDecided.value_or(false) && r.state != "deleted" && r.state != "pending" &&
         isOneOf(r.category.value_or(""), {"client", "unknown"});
}

}  // namespace

MailService::MailService(core::Context& context) : context_(context), accounts_(context.dataDir, context.key) {}

void MailService::init() {
  core::Store& store = context_.store;
  // Records of accounts removed while the engine was down; an unreadable account file says
  // nothing about which accounts exist, so nothing is purged then.
  const auto& accounts = accounts_.list();  // loads the file: its failure is known after
  if (accounts_.loadFailure().empty()) {
    std::set<std::string> known;
    for (const auto& a : accounts) known.insert(a.id);
    // Each non-empty account id found among the stored records but missing from the file is
    // purged. Empty ids are left for the old-format check that follows.
    for (const auto& id : core::records::accountIds(store.db()))
      if (!id.empty() && !known.count(id)) purgeAccount(id);
  }
  // Records of an older format name no account: everything starts empty.
  if (core::records::accountIds(store.db()).count("")) {
    core::log("warn", "mail", "État d'un ancien format : remis à zéro");
    store.reset();
  }

  // The accounts start at once, so their routes answer as soon as the engine is ready; their new
  // mail waits for the re-check below (which rewrites records and orders), and moves and
  // deletions for the providers, then what a stop interrupted runs again.
  learner_.start();
  starting_ = true;
  triage_.mail().hold();
  triage_.mover().hold();
  // Each branch calls stepDone once, in either order. The second call brings the counter from 1 to
  // 0, resumes the mover and clears starting_. The counter sits in a shared pointer so it outlives
  // both coroutines.
  auto stepsLeft = std::make_shared<int>(2);
  auto stepDone = [this, stepsLeft] {
    if (--*stepsLeft > 0) return;
    triage_.mover().resume();
    starting_ = false;
  };
  // The service and done are coroutine parameters rather than lambda captures, because the
  // temporary lambda, and with it its captures, is gone once the coroutine first suspends.
  spawn(context_.executor, [](MailService& self, std::function<void()> done) -> Task<> {
    try {
      co_await self.reclassifyLocal();
      co_await self.rebuildOrders();
    } catch (...) {
      console::uncaught(std::current_exception());
    }
    // Records left pending by an earlier stop are queued for deep analysis again.
    for (const auto& id : core::records::idsInState(self.context_.store.db(), "pending"))
      self.triage_.deep().enqueue(id);
    self.triage_.mail().resume();
    done();
  }(*this, stepDone));
  spawn(context_.executor, [](MailService& self, std::function<void()> done) -> Task<> {
    co_await self.restartAll();
    done();
  }(*this, stepDone));
  startFollowUpTimer(*this);
}

// Accounts start one after another: each start awaits its provider's watch before the next one
// begins.
Task<> MailService::restartAll() {
  auto accounts = accounts_.list();
  for (auto& account : accounts) co_await startAccount(std::move(account));
}

Task<> MailService::reclassifyLocal() {
  core::Store& store = context_.store;
  auto ids = co_await store.read<std::vector<std::string>>(
      [](core::Db& db) { return core::records::idsInCategories(db, {"client", "unknown"}); });
  const json::object cfg = context_.settings.load();
  struct Found {
    std::vector<std::pair<std::string, analysis::Verdict>> notifications;
    std::vector<std::string> failures;
  };
  // Ids are handled in batches of RECORDS_PER_TURN, so the loop gets a turn between batches. For
  // example, 450 ids give the batches 0–199, 200–399 and 400–449.
  for (std::size_t at = 0; at < ids.size(); at += RECORDS_PER_TURN) {
    std::vector<std::string> some(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                  ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), at + RECORDS_PER_TURN)));
    // The rules read every text: off the loop.
    Found found = co_await store.read<Found>([&some, &cfg](core::Db& db) {
      Found out;
      for (const auto& id : some) {
        auto record = core::records::find(db, id);
        if (!record || !reclassifiable(*record)) continue;
        try {
          analysis::Verdict v = analysis::classify(analysis::viewOf(*record, core::records::text(db, id)), cfg);
          if (v.category == "notification") out.notifications.emplace_back(id, std::move(v));
        } catch (const std::exception& e) {
          out.failures.emplace_back(e.what());
        }
      }
      return out;
    });
    for (const auto& failure : found.failures) core::log("warn", "tri", failure);
    for (auto& [id, v] : found.notifications) {
      auto r = core::records::find(store.db(), id);
      if (!r || !reclassifiable(*r)) continue;  // decided meanwhile
      // A new notification is filed as kept, needs no reply, and has a legitimate sender; the
      // rules' confidence and reasons replace the old ones.
      r->category = "notification";
      r->confidence = roundConfidence(v.confidence);
      r->reasons = v.reasons;
      r->needsReply = false;
      r->state = "kept";
      r->senderLegit = true;
      core::records::update(store.write(), *r);
    }
  }
}

Task<> MailService::rebuildOrders() {
  core::Store& store = context_.store;
  const auto version = core::keys::ordersParser(store.db());
  // The rebuild is skipped when the stored parser version matches the current one. A store with no
  // version always rebuilds.
  if (version && *version == analysis::orders::PARSER_VERSION) co_return;
  struct Rebuilt {
    json::object orders;
    std::vector<std::pair<std::string, std::string>> keys;  // record id, order key
  };
  Rebuilt rebuilt = co_await store.read<Rebuilt>([](core::Db& db) {
    std::vector<json::object> mails;
    std::set<std::string> others;
    // others starts with every record id and loses each accepted order mail, so rebuild receives
    // the ids of all other records.
    for (auto& id : core::records::ids(db)) others.insert(std::move(id));
    for (const auto& r : core::records::orderMailCandidates(db)) {
      const std::string category = r.category.value_or("");
      const std::string key = r.orderKey.value_or("");
      // A candidate is kept when its category is order or carrier, or when it has an order key and
      // is neither a newsletter nor bulk. For example, a newsletter with a key is skipped, while a
      // carrier mail without one is kept.
      if (category != "order" && category != "carrier" && (key.empty() || category == "newsletter" || r.bulk))
        continue;
      json::object mail = orderMail(r, core::records::text(db, r.id));
      if (r.orderKey) mail["orderKey"] = *r.orderKey;
      mails.push_back(std::move(mail));
      others.erase(r.id);
    }
    json::object old;
    for (auto& [key, order] : core::orders::all(db)) old[key] = std::move(order);
    // rebuild is handed the mail objects by pointer, and the keys are read back from those same
    // objects afterwards, so any key it sets there reaches the records.
    std::vector<json::object*> pointers;
    for (auto& mail : mails) pointers.push_back(&mail);
    Rebuilt out;
    out.orders = analysis::orders::rebuild(old, pointers, others);
    for (const auto& mail : mails) out.keys.emplace_back(stringMember(mail, "id"), stringMember(mail, "orderKey"));
    return out;
  });
  core::Db& db = store.write();
  // The orders are replaced and the parser version is stored before any record keys are written.
  core::orders::replaceAll(db, rebuilt.orders);
  core::keys::setOrdersParser(db, analysis::orders::PARSER_VERSION);
  for (const auto& [id, key] : rebuilt.keys) {
    auto r = core::records::find(store.db(), id);
    // Records that are gone, that received an empty key, or that already hold the key are left
    // untouched.
    if (!r || key.empty() || r->orderKey == key) continue;
    r->orderKey = key;
    core::records::update(store.write(), *r);
  }
}

Task<> MailService::startAccount(core::Account account) {
  // Each start takes a new generation number before it awaits the stop of the old provider; that
  // await is where a later request can overtake it.
  const std::uint64_t mine = ++generation_[account.id];
  co_await stopProvider(account.id);
  // A later start, a stop or a removal came while this one waited: it stands.
  if (generation_[account.id] != mine || !account.enabled || !accounts_.get(account.id)) co_return;
  std::shared_ptr<mail::Provider> provider;
  try {
    // Errors the provider reports later become the last error, tagged with this account, so
    // removing the account clears them.
    provider = mail::createProvider(context_.executor, account, context_.settings, context_.worker,
                                    [this, id = account.id](std::string text) { live_.setLastError(std::move(text), id); });
  } catch (const std::exception& e) {
    core::log("error", "comptes", e.what());
    live_.setLastError(e.what(), account.id);
    co_return;
  }
  // The provider is registered before watch is awaited, so routes can already find it.
  live_.add(account.id, provider);
  // The stored inbox marks go to watch, with zero wherever a mark is absent.
  const core::InboxMarks marks = core::keys::marks(context_.store.db(), account.id);
  // Named, not temporaries in the co_await expression: GCC 12 mishandles those.
  mail::MailHandler onNewMail = [this, id = account.id](mail::MailRecord record) {
    triage_.mail().onMail(id, std::move(record));
  };
  mail::InboxHandler onInbox = [this, id = account.id](std::uint32_t uidValidity, std::uint32_t lastUid, bool reset) {
    triage_.mail().onInbox(id, InboxMark{uidValidity, lastUid, reset});
  };
  co_await provider->watch(std::move(onNewMail), marks.lastUid.value_or(0), marks.uidValidity.value_or(0),
                           std::move(onInbox));
  // The learner hears of the account only once watch has returned, never when the start gave way
  // or failed.
  learner_.accountStarted(account.id);
}

Task<> MailService::stopAccount(std::string id) {
  // Bumping the generation makes any start still waiting on a stop give way.
  ++generation_[id];
  co_await stopProvider(std::move(id));
}

Task<> MailService::stopProvider(std::string id) {
  // take removes the provider from the live map before its stop is awaited, so routes no longer
  // find a provider that is stopping.
  if (auto provider = live_.take(id)) co_await provider->stop();
}

void MailService::purgeAccount(const std::string& id) {
  live_.clearLastErrorOf(id);
  learner_.accountRemoved(id);
  core::Db& db = context_.store.write();
  const std::set<std::string> removed = core::records::removeAccount(db, id);
  // Each order loses the events whose msgId belongs to a removed record. An order left with no
  // events is deleted, one that lost some is saved, and the rest stay as they were.
  for (auto& [key, order] : core::orders::all(db)) {
    json::value* events = order.if_contains("events");
    if (!events || !events->is_array()) continue;
    json::array& list = events->get_array();
    const std::size_t before = list.size();
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const json::value& e) {
                                return e.is_object() && removed.count(stringMember(e.get_object(), "msgId"));
                              }),
               list.end());
    if (list.empty())
      core::orders::remove(db, key);
    else if (list.size() != before)
      core::orders::save(db, key, order);
  }
  core::contacts::removeSentOf(db, id);
  core::keys::removeMarks(db, id);

  // A contact is kept while a stored record's sender or a recipient of any remaining sent mail
  // uses it. This account's sent mail was removed above, so it no longer counts.
  std::set<std::string> inUse = core::records::senders(db);
  for (const auto& sent : core::contacts::sent(db))
    for (auto& address : mail::bareAddresses(sent.to)) inUse.insert(std::move(address));
  core::contacts::removeUnused(db, inUse);
}

const core::Account& MailService::account(std::string_view id) {
  const core::Account* a = accounts_.get(id);
  if (!a) throw http::HttpError(404, "Compte introuvable");
  return *a;
}

http::Router MailService::router() {
  http::Router r;
  addConfigRoutes(r, *this);
  addClientRoutes(r, *this);
  addRuleRoutes(r, *this);
  addUnsubscribeRoutes(r, *this);
  addWritingRoutes(r, *this);
  addTriageRoutes(r, *this);
  addOrderRoutes(r, *this);
  addFollowUpRoutes(r, *this);
  addContactRoutes(r, *this);
  addLearnerRoutes(r, *this);
  return r;
}

}  // namespace bm::service
