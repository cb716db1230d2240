/*
 * Triages new mail for accounts with triage on. Each arrival is queued, turned into a record in
 * the shared state, classified by rules, and then either settled at once or queued for deep
 * analysis by a local model and then Claude, with sensitive mail held for the user's consent.
 * Settling picks a state and category, notifies, feeds order tracking and queues server moves or
 * deletions, which run in batches only after the state has been made durable. Three single-runner
 * queues drain on the executor, yield between items and share the alive_ flag, so a destroyed
 * Triage stops them.
 */
#include "engine/service/triage.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <tuple>

#include "common/js.h"
#include "common/regex.h"
#include "common/text.h"
#include "common/time.h"
#include "engine/analysis/claude.h"
#include "engine/analysis/local_model.h"
#include "engine/analysis/orders.h"
#include "engine/analysis/sensitive.h"
#include "engine/core/log.h"
#include "engine/core/notify.h"
#include "engine/http/router.h"
#include "engine/service/contacts.h"
#include "engine/service/mail_service.h"

namespace bm::service {

namespace {

using analysis::Verdict;
using http::HttpError;

// The folder a record's `uid` belongs to: UIDs are per folder, and a record starts in the inbox.
std::string uidFolderOf(const json::object& rec) { return stringMember(rec, "uidFolder", "INBOX"); }

// Where a record's mail is on the server: its folder, its UID there (none when the record's UID
// belongs to another folder), its Message-ID.
mail::MessageRef messageRefOf(const json::object& rec) {
  // A UID counts only when it is a finite number in [1, UINT32_MAX] recorded for the folder the
  // record is now in; otherwise ref.uid stays 0. For example, uid 42 with uidFolder INBOX but
  // folder Spam gives uid 0.
  const json::value* uidValue = member(rec, "uid");
  double uid = uidValue ? toNumber(*uidValue) : NAN;
  mail::MessageRef ref{stringMember(rec, "folder", "INBOX"), 0u, std::nullopt};
  if (std::isfinite(uid) && uid > 0 && uid <= UINT32_MAX && uidFolderOf(rec) == ref.folder)
    ref.uid = static_cast<std::uint32_t>(uid);
  if (std::string id = stringMember(rec, "messageId"); !id.empty()) ref.messageId = id;
  return ref;
}

const Regex& orderish() {
  // A loose, case-insensitive match on order and delivery words, used to decide whether a
  // notification or a mail of an untriaged account is worth order extraction.
  static const Regex re(R"(command|colis|exp[ée]di|livr|suivi|order|shipped|tracking|d[ée]lai|retour|rembours)", "i");
  return re;
}
const Regex& whiteRuns() {
  static const Regex re(R"(\s+)");
  return re;
}

// The text's start with its white runs made single spaces, at most `chars` characters. Only as
// much of the text is flattened as the snippet needs: texts run to 20,000 characters.
std::string snippetOf(std::string_view text, std::size_t chars) {
  // Takes 4×chars characters first, then four times more each round, until the flattened, trimmed
  // part holds more than chars characters or the whole text was taken. For 200 chars that is 800,
  // then 3,200, then 12,800; collapsing long white runs can shrink a part below the limit, which
  // is why one round may not be enough.
  for (std::size_t taken = 4 * chars;; taken *= 4) {
    std::string part = clipChars(text, taken);
    const bool whole = part.size() == text.size();
    std::string flat = whiteRuns().replace(part, " ");
    std::string_view shown = trimView(flat);
    // The whole flag ends the loop on short texts, which would otherwise never exceed chars.
    if (whole || charCount(shown) > chars) return clipChars(shown, chars);
  }
}

// Stored confidences keep two decimals: 0.876 becomes 0.88.
double round2(double x) { return std::round(x * 100) / 100; }

bool isOneOf(std::string_view value, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

mail::Person senderOf(const json::object& record) {
  const json::value* from = member(record, "from");
  return from ? mail::personFromJson(*from) : mail::Person{};
}
// The sender's display name, or the bare address when there is none.
std::string who(const json::object& record) {
  mail::Person p = senderOf(record);
  return p.name.empty() ? p.address : p.name;
}
std::string subjectOf(const json::object& record) { return stringMember(record, "subject"); }

json::array texts(const std::vector<std::string>& list) {
  json::array out;
  for (const auto& t : list) out.emplace_back(t);
  return out;
}
std::vector<std::string> textList(const json::value* v) {
  std::vector<std::string> out;
  if (v && v->is_array())
    for (const auto& item : v->get_array()) out.push_back(toText(item));
  return out;
}

// A missing or wrongly typed member is replaced by an empty container, so the caller always gets
// something to write into.
json::object& objectIn(json::object& o, std::string_view key) {
  if (!o[key].is_object()) o[key] = json::object();
  return o[key].get_object();
}
json::array& arrayIn(json::object& o, std::string_view key) {
  if (!o[key].is_array()) o[key] = json::array();
  return o[key].get_array();
}

// An analysis (local or Claude) as the merge reads it. Claude's answer is outside input: an
// unknown category counts as "unknown" and the confidence is brought into [0, 1].
struct Analysis {
  std::string category;
  double confidence = 0;
  bool senderLegit = false;
  bool needsReply = false;
  std::string reason;
};
// Any category outside the local model's CATS becomes "unknown".
Analysis readAnalysis(const json::object& a) {
  Analysis out;
  out.category = stringMember(a, "category");
  if (std::find(analysis::local::CATS.begin(), analysis::local::CATS.end(), out.category) ==
      analysis::local::CATS.end())
    out.category = "unknown";
  const json::value* c = member(a, "confidence");
  double n = c ? toNumber(*c) : NAN;
  // A missing or non-numeric confidence reads as 0; 1.4 reads as 1 and -0.2 as 0.
  out.confidence = std::isfinite(n) ? std::clamp(n, 0.0, 1.0) : 0;
  if (const json::value* v = member(a, "senderLegit")) out.senderLegit = truthy(*v);
  if (const json::value* v = member(a, "needsReply")) out.needsReply = truthy(*v);
  if (const json::value* v = member(a, "reason")) out.reason = toText(*v);
  return out;
}

// Claude is consulted when the local analysis is below localConfidence, or says a reply is needed,
// or picks a category other than newsletter, notification or spam, or would clear a mail the rules
// flagged. Example: local newsletter at 0.9 against a threshold of 0.8, with rules saying
// notification, needs no Claude.
bool needsClaude(const Analysis& l, const Verdict& r, double localConfidence) {
  if (l.confidence < localConfidence || l.needsReply) return true;
  if (!isOneOf(l.category, {"newsletter", "notification", "spam"})) return true;
  return isOneOf(r.category, {"spam", "phishing"}) && !isOneOf(l.category, {"spam", "phishing"});
}

// Merges an analysis into the rules' verdict; `stored` is the analysis as kept on the record.
// `cleared`: the learned filter found the mail clearly legitimate, which answers the spam question.
TriageVerdict applyVerdict(const Analysis& a, Verdict r, const std::string& reason, const std::string& via,
                           json::object* stored, bool cleared) {
  // Checked first: a spam answer is dropped when the learned filter cleared the mail, and the
  // rules' verdict stays.
  if (cleared && a.category == "spam") {
    r.reasons.push_back(reason + " (ignoré, le filtre appris le juge légitime)");
    return {std::move(r), "rules"};
  }
  // A spam or phishing flag from the rules wins over any milder category, whatever the confidence.
  if (isOneOf(r.category, {"spam", "phishing"}) && !isOneOf(a.category, {"spam", "phishing"})) {
    // An analysis may not clear a mail the rules flagged, nor later suggest trusting its sender.
    if (stored) (*stored)["senderLegit"] = false;
    r.reasons.push_back(reason + " (ignoré, ne peut pas blanchir un mail signalé)");
    return {std::move(r), "rules"};
  }
  // Otherwise the more confident side wins, and a tie goes to the analysis. The winner's reason
  // comes first, followed by the rules' reasons, and copying r keeps the rules' other fields such
  // as blocked.
  if (a.confidence >= r.confidence) {
    Verdict v = r;
    v.category = a.category;
    v.confidence = a.confidence;
    v.reasons.clear();
    v.reasons.push_back(reason);
    v.reasons.insert(v.reasons.end(), r.reasons.begin(), r.reasons.end());
    v.senderLegit = a.senderLegit;
    return {std::move(v), via};
  }
  // A less confident analysis only adds its reason to the rules' verdict.
  r.reasons.push_back(reason);
  return {std::move(r), "rules"};
}

// The address must already be lower case. Account addresses are lowered here before the
// comparison, and an empty address never matches.
bool senderIsAnAccount(MailService& service, std::string_view address) {
  for (const auto& a : service.accounts().list())
    if (!address.empty() && toLower(a.address) == address) return true;
  return false;
}

// Texts from mail can be huge: a record keeps what the provider keeps of a new mail.
void boundText(json::object& record) {
  // The byte length is tested first, so texts that are already short skip the clip.
  if (auto* text = record.if_contains("text"); text && text->is_string())
    if (text->get_string().size() > mail::MailRecord::MAX_TEXT_CHARS)
      *text = clipChars(text->get_string(), mail::MailRecord::MAX_TEXT_CHARS);
  record.erase("html");  // inline pictures as data URLs; the reader fetches the message itself
}

// "Commande <status>" for an order a recent mail created or moved on.
void noticeOrder(core::Settings& settings, const json::object& order, const json::object& rec) {
  // Only mails that isRecent accepts notify, so older mail updates orders silently.
  if (!isRecent(rec)) return;
  std::string number = stringMember(order, "orderNumber");
  // Falls back to the tracking number when the order has no order number.
  if (number.empty()) number = stringMember(order, "tracking");
  core::notify(settings, "notifyOrderChange", "Commande " + analysis::orders::statusLabel(stringMember(order, "status")),
               number + " : " + subjectOf(rec));
}

// Posting to the current executor and awaiting it lets other queued handlers run before the caller
// goes on.
Task<> yieldToLoop() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }
}  // namespace

// ---- Shapes shared with the routes ----

json::object withoutText(const json::object& record) {
  // Copies every member except the text, for records sent back by the routes.
  json::object out;
  for (const auto& kv : record)
    if (kv.key() != "text") out.emplace(kv.key(), kv.value());
  return out;
}

// The id is the same each time a given mail arrives: the account id plus the Message-ID when there
// is one, else "uid-" and the UID, or "uid-0" with neither. handle uses this to skip mails it
// already has.
std::string triageId(std::string_view accountId, const json::object& mail) {
  std::string messageId = stringMember(mail, "messageId");
  if (!messageId.empty()) return std::string(accountId) + ":" + messageId;
  const json::value* uid = member(mail, "uid");
  return std::string(accountId) + ":uid-" + (uid ? toText(*uid) : std::string("0"));
}

// A missing or unparsable date is never recent.
bool isRecent(const json::object& record) {
  auto at = parseIso(stringMember(record, "date"));
  return at && nowMs() - *at < Triage::RECENT_MS;
}

// ---- Queues ----

struct Triage::Arrival {
  // Either a mail to handle or, when mail is empty, an inbox mark to apply.
  std::string accountId;
  std::optional<mail::MailRecord> mail;
  InboxMark mark;
};

// One queued move or deletion on the server for one record, shared between the queue and, through
// runAction, a waiting caller.
struct Triage::ServerAction {
  std::string id;
  bool remove = false;
  std::string target;
  bool resume = false;           // run again after a stop: the mail may already be there
  std::string stateOnFailure;    // a deletion by the triage that fails leaves the record "auto"
  // Set once the action is over, whether it succeeded or not; runAction waits for it.
  bool finished = false;
  bool ended = false;  // no longer counted among the mail's outstanding actions
  std::exception_ptr error;
  std::unique_ptr<asio::steady_timer> done;  // cancelled when finished, for a waiting decision
};

// Retry: nothing more to do now, because the record is gone or a retry is scheduled. Final: settle
// on verdict. Consent: stop and ask the user, with the reasons in consent.
struct Triage::DeepResult {
  enum Kind { Retry, Final, Consent } kind = Final;
  TriageVerdict verdict;
  std::vector<std::string> consent;
};

// Each drain loop keeps its own copy of alive_; clearing it on destruction tells them not to touch
// this object again.
Triage::Triage(MailService& service) : service_(service), alive_(std::make_shared<bool>(true)) {}
Triage::~Triage() { *alive_ = false; }

// Returns a pointer into the live state, so callers look the record up again after each wait
// rather than keep the pointer.
json::object* Triage::record(std::string_view id) {
  json::value* messages = service_.context().state.get().if_contains("messages");
  if (!messages || !messages->is_object()) return nullptr;
  json::value* r = messages->get_object().if_contains(id);
  return r && r->is_object() ? &r->get_object() : nullptr;
}

// Counts running queues as well as server actions queued but not yet started.
bool Triage::busy() const { return mailRunning_ || deepRunning_ || actionsRunning_ || !actions_.empty(); }

void Triage::onMail(const std::string& accountId, mail::MailRecord mail) {
  queueArrival(std::make_unique<Arrival>(Arrival{accountId, std::move(mail), {}}));
}

void Triage::onInbox(const std::string& accountId, InboxMark mark) {
  queueArrival(std::make_unique<Arrival>(Arrival{accountId, std::nullopt, mark}));
}

// mailRunning_ keeps to one drainMail loop; later arrivals join the queue that loop is already
// emptying.
void Triage::queueArrival(std::unique_ptr<Arrival> arrival) {
  mailQueue_.push_back(std::move(arrival));
  if (!mailRunning_) {
    mailRunning_ = true;
    spawn(service_.context().executor, drainMail());
  }
}

Task<> Triage::drainMail() {
  auto alive = alive_;
  // Items are handled one at a time in arrival order; an exception from one becomes the last error
  // and the loop goes on.
  while (*alive && !mailQueue_.empty()) {
    auto arrival = std::move(mailQueue_.front());
    mailQueue_.pop_front();
    try {
      if (arrival->mail)
        co_await handle(arrival->accountId, mail::toJson(*arrival->mail));
      else
        applyMark(arrival->accountId, arrival->mark);
    } catch (...) {
      service_.setLastError(core::errorText(std::current_exception()));
    }
    // A backlog of thousands of mails must not keep routes waiting.
    co_await yieldToLoop();
  }
  // When the object is gone, mailRunning_ belongs to freed memory and is left alone.
  if (*alive) mailRunning_ = false;
}

// Accounts removed meanwhile are ignored. The last UID is set only on a reset or when the account
// has none yet, so a mark does not lower a UID that handle already raised; the UID validity is
// always taken.
void Triage::applyMark(const std::string& accountId, const InboxMark& mark) {
  if (!service_.accounts().get(accountId)) return;
  json::object& state = service_.context().state.get();
  json::object& lastUids = objectIn(state, "lastUids");
  if (mark.reset || !lastUids.contains(accountId)) lastUids[accountId] = mark.lastUid;
  objectIn(state, "uidValidities")[accountId] = mark.uidValidity;
  service_.context().state.touchOutsideMessages();
}

// ---- Handling one new mail ----

Task<> Triage::handle(std::string accountId, json::object mail) {
  core::Context& ctx = service_.context();
  const core::Account* account = service_.accounts().get(accountId);
  if (!account) co_return;
  const bool triageOn = account->triage, notifyAll = account->notifyAll;
  const std::string label = account->label;

  json::object& state = ctx.state.get();
  // The highest UID seen is kept whatever becomes of the mail, even one already recorded or on an
  // account without triage: UID 120 replaces 118, while 90 does not.
  if (const json::value* uid = member(mail, "uid"); uid && uid->is_number()) {
    double n = toNumber(*uid);
    json::object& lastUids = objectIn(state, "lastUids");
    const json::value* known = lastUids.if_contains(accountId);
    if (!known || !known->is_number() || n > toNumber(*known)) lastUids[accountId] = numberValue(n);
    ctx.state.touchOutsideMessages();
  }

  std::string id = triageId(accountId, mail);
  // A mail that already has a record is not handled twice.
  if (record(id)) co_return;

  // Without triage the mail only notifies, when notifyAll is set and it is recent, and may feed
  // order tracking; no record is kept unless trackOrders makes one.
  if (!triageOn) {
    if (notifyAll && isRecent(mail))
      core::notify(ctx.settings, "", label + " : " + who(mail), subjectOf(mail));
    if (ctx.settings.flag("trackOrdersEverywhere")) co_await trackOrders(accountId, id, std::move(mail));
    co_return;
  }

  boundText(mail);
  // The record starts as kept, in INBOX and unhandled, with a snippet of its text; receivedAt
  // later tells it apart from a record made again under the same id.
  json::object rec = std::move(mail);
  rec["id"] = id;
  rec["accountId"] = accountId;
  rec["snippet"] = snippetOf(stringMember(rec, "text"), SNIPPET_CHARS);
  rec["folder"] = "INBOX";
  rec["handled"] = false;
  rec["needsReply"] = false;
  rec["state"] = "kept";
  rec["receivedAt"] = isoNow();
  objectIn(state, "messages")[id] = std::move(rec);
  ctx.state.touchMessage(id);

  const json::object& cfg = ctx.settings.load();
  // The rules' verdict comes first, and every later step only refines it.
  TriageVerdict v{analysis::classify(analysis::viewOf(*record(id)), cfg), "rules"};
  // A mail read only in part (or not at all) within the parser's bounds says so first.
  if (std::string why = stringMember(*record(id), "unreadable"); !why.empty())
    v.verdict.reasons.insert(v.verdict.reasons.begin(), why);
  // Blocked mail, and mail the rules judged at or above claudeAnalyzeBelow, settles on the rules'
  // verdict without further checks.
  if (!v.verdict.blocked && v.verdict.confidence < ctx.settings.number("claudeAnalyzeBelow")) {
    // An answer from the learned filter settles the mail at once and skips the model stages.
    if (auto learned = service_.learner().weigh(*record(id), v.verdict)) {
      settle(id, *learned);
      co_return;
    }
    bool prefiltered = false;
    const json::value* bulk = member(*record(id), "bulk");
    // Bulk newsletters are raised to 0.9 and notifications keep the rules' verdict; both settle as
    // prefilter without a model.
    if (v.verdict.category == "newsletter" && bulk && truthy(*bulk)) {
      v.verdict.confidence = 0.9;
      v.verdict.reasons.push_back("Envoi en masse (désinscription), aucun signe de personne");
      prefiltered = true;
    } else if (v.verdict.category == "notification") {
      prefiltered = true;
    }
    if (prefiltered) {
      v.via = "prefilter";
    } else if (ctx.settings.flag("localEnabled") || ctx.settings.flag("claudeEnabled")) {
      json::object& r = *record(id);
      r["state"] = "pending";
      r["pendingTries"] = 0;
      r["category"] = v.verdict.category;
      r["confidence"] = numberValue(round2(v.verdict.confidence));
      json::array reasons = texts(v.verdict.reasons);
      reasons.emplace_back("En attente d'analyse");
      r["reasons"] = std::move(reasons);
      r["via"] = "rules";
      ctx.state.touchMessage(id);
      enqueueDeep(id);
      co_return;
    }
  }
  settle(id, v);
}

// ---- Settling ----

void Triage::settle(const std::string& id, const TriageVerdict& tv) {
  core::Context& ctx = service_.context();
  json::object* rec = record(id);
  if (!rec) return;
  const Verdict& v = tv.verdict;
  json::object& r = *rec;
  // Every settle starts from kept, and the branches below change it.
  r["state"] = "kept";
  r["category"] = v.category;
  r["confidence"] = numberValue(round2(v.confidence));
  r["reasons"] = texts(v.reasons);
  r["via"] = tv.via;
  r["senderLegit"] = v.senderLegit;
  // proposeAllow is raised when an earlier Claude answer found the sender legitimate but the final
  // category is unknown or spam.
  if (const json::value* c = member(r, "claude"); c && c->is_object())
    if (const json::value* legit = member(c->get_object(), "senderLegit");
        legit && truthy(*legit) && isOneOf(v.category, {"unknown", "spam"}))
      r["proposeAllow"] = true;

  auto& settings = ctx.settings;
  const std::string name = who(r), subject = subjectOf(r);
  const bool recent = isRecent(r);
  // moveMail only queues a server move; the record's folder changes when the move succeeds.
  auto moveMail = [&](const std::string& folder) {
    auto action = std::make_shared<ServerAction>();
    action->id = id;
    action->target = folder;
    queueServerAction(action);
  };

  // A blocked mail is deleted when deleteBlocked is on, falling back to state auto if the deletion
  // fails; otherwise it is moved to the spam folder.
  if (v.blocked) {
    if (settings.flag("deleteBlocked")) {
      r["state"] = "deleted";
      auto action = std::make_shared<ServerAction>();
      action->id = id;
      action->remove = true;
      action->stateOnFailure = "auto";
      queueServerAction(action);
    } else {
      r["state"] = "auto";
      moveMail(settings.text("folderSpam"));
    }
  } else if (isOneOf(v.category, {"spam", "phishing"})) {
    // Spam or phishing moves only with autoMove on and confidence at or above autoMoveThreshold,
    // for example 0.92 against 0.9; below that, the user decides.
    if (settings.flag("autoMove") && v.confidence >= settings.number("autoMoveThreshold")) {
      r["state"] = "auto";
      moveMail(settings.text(v.category == "phishing" ? "folderPhishing" : "folderSpam"));
    } else {
      r["state"] = "review";
      if (recent) core::notify(settings, "notifyReview", "Mail douteux à trancher", name + " : " + subject);
    }
  } else if (isOneOf(v.category, {"order", "carrier"})) {
    r["state"] = "auto";
    moveMail(settings.text("folderOrders"));
    feedOrders(r, true);
  } else if (v.category == "notification") {
    if (orderish().test(subject)) feedOrders(r, true);
  } else if (v.category == "client") {
    r["needsReply"] = true;
    mail::Person sender = senderOf(r);
    sender.address = toLower(sender.address);
    if (!senderIsAnAccount(service_, sender.address)) {
      json::object patch{{"lastContact", r.contains("date") ? r.at("date") : json::value(nullptr)}};
      if (json::object* contact = upsertContact(ctx.state.get(), sender, patch))
        if (stringMember(*contact, "type") == "contact") (*contact)["type"] = "client";
    }
    if (recent) core::notify(settings, "notifyClient", "Mail de " + name, subject);
  } else if (v.category == "unknown") {
    r["state"] = "review";
    if (recent) core::notify(settings, "notifyReview", "Mail à trancher", name + " : " + subject);
  }
  // Categories with no branch, such as newsletter, stay kept with no notice. The journal line and
  // the touch come after all changes, so they show the final state.
  journal(*record(id));
  ctx.state.touchMessage(id);
}

// Turns the record into an order event, using the local model's answer as a hint only when it
// called the mail order-related; text, when given, replaces the record's text for extraction only.
// On success the record gets the order's key and the key is returned; when notice is set, a new or
// changed order notifies.
std::optional<std::string> Triage::feedOrders(json::object& rec, bool notice, const std::string* text) {
  const json::object* hint = nullptr;
  if (const json::value* local = member(rec, "local"); local && local->is_object())
    if (const json::value* related = member(local->get_object(), "orderRelated"); related && truthy(*related))
      hint = &local->get_object();
  std::optional<json::object> event;
  if (text) {
    json::object withText = rec;
    withText["text"] = *text;
    event = analysis::orders::extract(withText, hint);
  } else {
    event = analysis::orders::extract(rec, hint);
  }
  if (!event) return std::nullopt;
  json::object& orders = objectIn(service_.context().state.get(), "orders");
  auto applied = analysis::orders::apply(orders, *event, rec);
  if (!applied.order) return std::nullopt;
  std::string key = stringMember(*applied.order, "key");
  rec["orderKey"] = key;
  if (notice && (applied.isNew || applied.changed)) noticeOrder(service_.context().settings, *applied.order, rec);
  // A record without an id marks the whole state changed instead of one message.
  if (std::string id = stringMember(rec, "id"); !id.empty())
    service_.context().state.touchMessage(id);
  else
    service_.context().state.touch();
  return key;
}

// ---- Server actions ----

void Triage::queueServerAction(std::shared_ptr<ServerAction> action) {
  // outstanding_ counts the queued actions of each kind for each mail, keyed like "move:" plus the
  // id, so the pending note stays until the last of them ends.
  ++outstanding_[noteKey(*action)];
  // The pending note on the record lets resumeServerActions run the action again after a stop.
  if (json::object* rec = record(action->id)) {
    if (action->remove)
      (*rec)["pendingDelete"] = true;
    else
      (*rec)["pendingMove"] = action->target;
    service_.context().state.touchMessage(action->id);
  }
  actions_.push_back(std::move(action));
  startServerActions();
}

std::string Triage::noteKey(const ServerAction& action) { return (action.remove ? "delete:" : "move:") + action.id; }

// Returns true when this was the last outstanding action of its kind for the mail; ending the same
// action twice does nothing and returns false. With two moves queued, the first end leaves a count
// of 1 and returns false, and the second erases the entry and returns true.
bool Triage::endServerAction(ServerAction& action) {
  if (action.ended) return false;
  action.ended = true;
  auto left = outstanding_.find(noteKey(action));
  if (left == outstanding_.end()) return true;
  if (--left->second > 0) return false;
  outstanding_.erase(left);
  return true;
}

void Triage::dropNote(ServerAction& action, json::object& rec) {
  // A later action of the same kind on this mail still needs the note, should a stop come first.
  if (endServerAction(action)) rec.erase(action.remove ? "pendingDelete" : "pendingMove");
}

void Triage::startServerActions() {
  // Nothing runs before resumeServerActions sets actionsReady, so restored and new actions start
  // together; only one drain loop runs at a time.
  if (!actionsReady || actionsRunning_ || actions_.empty()) return;
  actionsRunning_ = true;
  spawn(service_.context().executor, drainServerActions());
}

Task<> Triage::drainServerActions() {
  auto alive = alive_;
  // finished ends the count even when the record is gone, and cancelling done wakes a runAction
  // waiting on it.
  auto finished = [this](ServerAction& action) {
    endServerAction(action);  // counted even when its record went meanwhile
    action.finished = true;
    if (action.done) action.done->cancel();
  };
  while (*alive && !actions_.empty()) {
    // One write makes every action queued so far safe to run: records first, then the server.
    std::vector<std::shared_ptr<ServerAction>> batch(actions_.begin(), actions_.end());
    actions_.clear();
    std::exception_ptr unwritten;
    try {
      co_await service_.context().state.durable();
    } catch (...) {
      unwritten = std::current_exception();
    }
    if (!*alive) co_return;
    // If the state could not be written, no action of the batch reaches the server. Each one fails
    // with the write error and loses its note, and a deletion queued by the triage returns to
    // state auto.
    if (unwritten) {
      for (auto& action : batch) {
        service_.setLastError(core::errorText(unwritten));
        action->error = unwritten;
        if (json::object* rec = record(action->id)) {
          dropNote(*action, *rec);
          if (!action->stateOnFailure.empty()) (*rec)["state"] = action->stateOnFailure;
          service_.context().state.touchMessage(action->id);
        }
        finished(*action);
      }
      // Actions queued during the failed write are tried in the next round.
      continue;
    }
    // Moves out of one folder into one target go to the server together (a backlog moves
    // thousands). A mail with several actions in the batch has them run alone, in order.
    std::map<std::string, int, std::less<>> actionsOf;
    // Groups are keyed by account, source folder and target. Deletions, mails with several actions
    // in this batch, moves into the folder the mail is already in, and records gone meanwhile all
    // run alone.
    for (const auto& action : batch) ++actionsOf[action->id];
    std::map<std::tuple<std::string, std::string, std::string>, std::vector<std::shared_ptr<ServerAction>>> together;
    std::vector<std::shared_ptr<ServerAction>> alone;
    for (auto& action : batch) {
      const json::object* rec = record(action->id);
      std::string from = rec ? stringMember(*rec, "folder", "INBOX") : "";
      if (rec && !action->remove && actionsOf[action->id] == 1 && from != action->target)
        together[{stringMember(*rec, "accountId"), from, action->target}].push_back(action);
      else
        alone.push_back(action);
    }
    for (auto& [key, group] : together) {
      // A group's actions are finished only after its whole batch move.
      co_await moveTogether(group, alive);
      if (!*alive) co_return;
      for (auto& action : group) finished(*action);
    }
    for (auto& action : alone) {
      co_await runServerAction(*action);
      if (!*alive) co_return;
      finished(*action);
    }
  }
  if (*alive) actionsRunning_ = false;
}

// Only the first record's provider is used, since the group key includes the account.
Task<> Triage::moveTogether(const std::vector<std::shared_ptr<ServerAction>>& group, std::shared_ptr<bool> alive) {
  std::vector<ServerAction*> moving;
  std::vector<mail::MessageRef> refs;
  std::shared_ptr<mail::Provider> provider;
  for (const auto& action : group) {
    const json::object* rec = record(action->id);
    if (!rec) continue;
    if (!provider) provider = service_.running(stringMember(*rec, "accountId"));
    moving.push_back(action.get());
    refs.push_back(messageRefOf(*rec));
  }
  // With fewer than two live records or no running provider, the group falls back to single moves.
  if (!provider || moving.size() < 2) {
    for (ServerAction* action : moving) {
      co_await runServerAction(*action);
      if (!*alive) co_return;
    }
    co_return;
  }
  std::vector<mail::Provider::Moved> outcomes;
  // A failure of the batch call counts for every mail in it, and each is then retried alone below.
  try {
    outcomes = co_await provider->moveAll(std::move(refs), group.front()->target);
  } catch (...) {
    outcomes.assign(moving.size(), mail::Provider::Moved{std::current_exception(), std::nullopt});
  }
  if (!*alive) co_return;
  // outcomes is read by index, in the same order as moving.
  for (std::size_t i = 0; i < moving.size(); ++i) {
    if (!outcomes[i].failure) {
      finishServerAction(*moving[i], true, outcomes[i].uid);
      continue;
    }
    // Alone again: that path looks for the mail in its target too, and reports what failed.
    co_await runServerAction(*moving[i]);
    if (!*alive) co_return;
  }
}

// A failed action (moved false) only drops its note. A successful move records the target as the
// folder, together with the UID there when the server gave one; without a UID the old one is
// erased.
void Triage::finishServerAction(ServerAction& action, bool moved, std::optional<std::uint32_t> uid) {
  json::object* rec = record(action.id);
  if (!rec) return;
  dropNote(action, *rec);
  if (moved && !action.remove) {
    // UIDs are per folder: the old one would name another mail, or none, in the target.
    (*rec)["folder"] = action.target;
    if (uid) {
      (*rec)["uid"] = *uid;
      (*rec)["uidFolder"] = action.target;
    } else {
      rec->erase("uid");
      rec->erase("uidFolder");
    }
  }
  service_.context().state.touchMessage(action.id);
}

Task<> Triage::runServerAction(ServerAction& action) {
  json::object* rec = record(action.id);
  if (!rec) co_return;
  const std::string accountId = stringMember(*rec, "accountId");
  mail::MessageRef ref = messageRefOf(*rec);
  const std::string& from = ref.folder;

  auto provider = service_.running(accountId);
  // A stopped account fails the action at once with a 404 and the failure state.
  if (!provider) {
    action.error = std::make_exception_ptr(HttpError(404, "Compte indisponible"));
    service_.setLastError("Compte indisponible", accountId);
    if (!action.stateOnFailure.empty()) (*rec)["state"] = action.stateOnFailure;
    finishServerAction(action, false);
    co_return;
  }
  // A mail already in its target counts as moved and keeps the UID it has there.
  if (!action.remove && from == action.target) {
    finishServerAction(action, true, ref.uid ? std::optional<std::uint32_t>(ref.uid) : std::nullopt);
    co_return;
  }
  std::exception_ptr failure;
  try {
    std::optional<std::uint32_t> landed;
    if (action.remove)
      co_await provider->remove(ref);
    else
      landed = co_await provider->move(ref, action.target);
    finishServerAction(action, true, landed);
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  // The mail may have got there before a stop cut the record's update short.
  std::optional<std::uint32_t> landed;
  bool there = false;
  try {
    // A move is confirmed by finding its Message-ID in the target, which also gives the new UID. A
    // resumed deletion, or a resumed move without a Message-ID, is confirmed when the mail is no
    // longer found where it was.
    if (!action.remove && ref.messageId) {
      mail::MessageRef inTarget{action.target, 0, ref.messageId};
      landed = co_await provider->find(inTarget);
      there = landed.has_value();
    } else if (action.resume) {
      there = !(co_await provider->find(ref)).has_value();
    }
  } catch (...) {
  }
  // there stays false when the check itself throws, and then the original failure is reported.
  if (there) {
    finishServerAction(action, true, landed);
    co_return;
  }
  action.error = failure;
  service_.setLastError(core::errorText(failure), accountId);
  if (json::object* r = record(action.id); r && !action.stateOnFailure.empty()) (*r)["state"] = action.stateOnFailure;
  finishServerAction(action, false);
}

// Queues the action and waits on a timer that never expires by itself; finished cancels it, and
// the loop waits again on any other wake until finished is true. The action's error, if any, is
// rethrown to the caller.
Task<> Triage::runAction(std::shared_ptr<ServerAction> action) {
  action->done = std::make_unique<asio::steady_timer>(service_.context().executor,
                                                      asio::steady_timer::time_point::max());
  queueServerAction(action);
  while (!action->finished) {
    boost::system::error_code ec;
    co_await action->done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (action->error) std::rethrow_exception(action->error);
}

// Returns false instead of throwing when the move fails.
Task<bool> Triage::moveTo(std::string id, std::string folder) {
  auto action = std::make_shared<ServerAction>();
  action->id = std::move(id);
  action->target = std::move(folder);
  try {
    co_await runAction(action);
  } catch (...) {
    co_return false;  // the last error says why
  }
  co_return true;
}

Task<> Triage::remove(std::string id) {
  auto action = std::make_shared<ServerAction>();
  action->id = std::move(id);
  action->remove = true;
  co_await runAction(action);
}

// At startup, turns each record's pendingMove or pendingDelete note back into an action marked
// resume, then opens the queue. A record with both notes gets only the move.
void Triage::resumeServerActions() {
  json::value* messages = service_.context().state.get().if_contains("messages");
  if (messages && messages->is_object())
    for (auto& kv : messages->get_object()) {
      if (!kv.value().is_object()) continue;
      const json::object& rec = kv.value().get_object();
      auto action = std::make_shared<ServerAction>();
      action->id = kv.key();
      action->resume = true;
      if (const json::value* target = member(rec, "pendingMove"); target && target->is_string()) {
        action->target = std::string(target->get_string());
      } else if (const json::value* del = member(rec, "pendingDelete"); del && truthy(*del)) {
        action->remove = true;
      } else {
        continue;
      }
      queueServerAction(std::move(action));
    }
  actionsReady = true;
  startServerActions();
}

// Drops UIDs recorded for a folder other than the record's current one, so a stale UID is not kept
// on the record.
void Triage::forgetForeignUids() {
  json::value* messages = service_.context().state.get().if_contains("messages");
  if (!messages || !messages->is_object()) return;
  for (auto& kv : messages->get_object()) {
    if (!kv.value().is_object()) continue;
    json::object& rec = kv.value().get_object();
    if (!rec.contains("uid") || uidFolderOf(rec) == stringMember(rec, "folder", "INBOX")) continue;
    rec.erase("uid");
    rec.erase("uidFolder");
    service_.context().state.touchMessage(kv.key());
  }
}

// ---- Deep analysis ----

void Triage::enqueueDeep(const std::string& id) {
  // deepQueued_ keeps an id from being queued twice while it waits; it is cleared when the id is
  // taken out, so a retry can queue it again.
  if (deepQueued_.count(id)) return;
  deepQueued_.insert(id);
  deepQueue_.push_back(id);
  if (!deepRunning_) {
    deepRunning_ = true;
    spawn(service_.context().executor, drainDeep());
  }
}

Task<> Triage::drainDeep() {
  auto alive = alive_;
  while (*alive && !deepQueue_.empty()) {
    std::string id = std::move(deepQueue_.front());
    deepQueue_.pop_front();
    deepQueued_.erase(id);
    co_await analyseOne(std::move(id));
    // After every record, whatever became of it: a backlog must not keep routes waiting.
    co_await yieldToLoop();
  }
  if (*alive) deepRunning_ = false;
}

Task<> Triage::analyseOne(std::string id) {
  auto alive = alive_;
  json::object* rec = record(id);
  // Only pending records are analysed; a record decided or reset meanwhile is left alone.
  if (!rec || stringMember(*rec, "state") != "pending") co_return;
  // Tells this record from one made again under the same id (after a reset) meanwhile.
  const std::string receivedAt = stringMember(*rec, "receivedAt");

  DeepResult result;
  std::optional<Verdict> rules;
  std::exception_ptr failure;
  try {
    rules = analysis::classify(analysis::viewOf(*rec), service_.context().settings.load());
    result = co_await deepAnalysis(id, *rules);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*alive) co_return;
  // If classify or the analysis threw, the mail settles on the rules' verdict, or on unknown at
  // 0.5 when classify itself failed.
  if (failure) {
    service_.setLastError("analyse : " + core::errorText(failure));
    Verdict fallback;
    if (rules) {
      fallback = *rules;
    } else {
      fallback.category = "unknown";
      fallback.confidence = 0.5;
      fallback.reasons = {"Analyse impossible"};
    }
    result = DeepResult{DeepResult::Final, {fallback, "rules"}, {}};
  }
  // Retry leaves the record pending; a scheduled retry, if there is one, brings it back.
  if (result.kind == DeepResult::Retry) co_return;
  rec = record(id);
  // After the wait, the record must still be the same pending one, which receivedAt shows.
  if (!rec || stringMember(*rec, "state") != "pending" || stringMember(*rec, "receivedAt") != receivedAt) co_return;

  const Verdict& v = result.verdict.verdict;
  // Consent parks the record with the rules' verdict and the sensitive reasons, and notifies
  // whatever the mail's age.
  if (result.kind == DeepResult::Consent) {
    json::object& r = *rec;
    r["state"] = "consent";
    r["category"] = v.category;
    r["confidence"] = numberValue(round2(v.confidence));
    json::array reasons = texts(v.reasons);
    reasons.emplace_back("Contenu sensible (" + join(result.consent, ", ") + ") : Claude ne le lira qu'avec votre accord");
    r["reasons"] = std::move(reasons);
    r["via"] = "rules";
    core::notify(service_.context().settings, "notifyReview", "Autoriser Claude à lire ce mail ?",
                 who(r) + " : " + subjectOf(r));
    journal(r, json::object{{"consent", texts(result.consent)}});
    service_.context().state.touchMessage(id);
    co_return;
  }
  // A failure while settling leaves the mail in review for the user.
  try {
    settle(id, result.verdict);
  } catch (...) {
    service_.setLastError("rangement : " + core::errorText(std::current_exception()));
    if (json::object* r = record(id)) (*r)["state"] = "review";
    service_.context().state.touchMessage(id);
  }
}

Task<Triage::DeepResult> Triage::deepAnalysis(std::string id, Verdict r) {
  core::Context& ctx = service_.context();
  // Copies, read again after each wait: the settings and the record may change while a model
  // thinks (Claude switched off meanwhile is not asked).
  json::object cfg = ctx.settings.load();
  // record(id) is non-null here: analyseOne checked it and nothing was awaited since.
  json::object snapshot = *record(id);
  // flag and number read the local copy cfg, which is reloaded after the local model's wait.
  auto flag = [&](std::string_view key) { const json::value* v = member(cfg, key); return v && truthy(*v); };
  auto number = [&](std::string_view key) { const json::value* v = member(cfg, key); return v ? toNumber(*v) : NAN; };
  // The view comes from the snapshot, so both models see the mail as it was when the analysis
  // began.
  const analysis::MessageView view = analysis::viewOf(snapshot);

  std::optional<analysis::local::LocalVerdict> local;
  // The local stage is skipped while DEEP_BACKLOG or more records wait, so a large backlog goes
  // straight to Claude or to the rules.
  if (flag("localEnabled") && deepQueue_.size() < DEEP_BACKLOG) {
    std::exception_ptr failure;
    bool lasting = false;
    try {
      local = co_await analysis::local::classify(view, r, cfg);
    } catch (const analysis::local::Unavailable&) {
      failure = std::current_exception();
      lasting = true;
    } catch (...) {
      failure = std::current_exception();
    }
    cfg = ctx.settings.load();
    // A failed local call adds a try to the record. A passing failure under LOCAL_TRIES schedules
    // a retry after localRetry_ times the try count, so the third try waits 3×localRetry_.
    // Unavailable, or the last try, goes on without a local verdict.
    if (failure) {
      service_.setLastError("modèle local : " + core::errorText(failure));
      json::object* rec = record(id);
      if (!rec) co_return DeepResult{DeepResult::Retry, {}, {}};
      const json::value* tries = member(*rec, "pendingTries");
      int n = (tries ? static_cast<int>(toNumber(*tries)) : 0) + 1;
      (*rec)["pendingTries"] = n;
      ctx.state.touchMessage(id);
      // Waiting cures a busy or slow service, not a missing one: then the stage is skipped.
      if (!lasting && n < LOCAL_TRIES) {
        // The retry keeps its own copy of alive_, so it does nothing if the Triage is gone after
        // the sleep.
        spawn(ctx.executor, [](Triage& self, std::shared_ptr<bool> alive, std::string id,
                               std::chrono::milliseconds delay) -> Task<> {
          co_await sleepFor(delay);
          if (*alive) self.enqueueDeep(id);
        }(*this, alive_, id, localRetry_ * n));
        co_return DeepResult{DeepResult::Retry, {}, {}};
      }
    }
  }

  json::object* rec = record(id);
  // A record gone meanwhile ends the analysis with nothing to settle.
  if (!rec) co_return DeepResult{DeepResult::Retry, {}, {}};
  std::optional<Analysis> l;
  // The local verdict is stored and read back through readAnalysis for the same checks as
  // Claude's, but the reply flag and reason come straight from the local result.
  if (local) {
    (*rec)["local"] = local->toJson();
    ctx.state.touchMessage(id);
    l = readAnalysis((*rec)["local"].get_object());
    l->needsReply = local->needsReply;
    l->reason = local->reason;
    // A local verdict that needs no Claude is merged with the rules and ends the analysis.
    if (!needsClaude(*l, r, number("localConfidence")))
      co_return DeepResult{DeepResult::Final,
                           applyVerdict(*l, r, "Local : " + l->reason, "local", &(*rec)["local"].get_object(),
                                        clearedOfSpam(*rec)),
                           {}};
  }
  // With Claude off the rules' verdict stands, without the local reason.
  if (!flag("claudeEnabled")) co_return DeepResult{DeepResult::Final, {r, "rules"}, {}};
  if (l) r.reasons.push_back("Local : " + l->reason);

  // A denied consent ends on the rules, and a granted one skips the sensitivity check.
  const std::string consent = stringMember(*rec, "claudeConsent");
  if (consent == "denied") co_return DeepResult{DeepResult::Final, {r, "rules"}, {}};
  // Sensitive content found by the checker or flagged by the local model stores the reasons and
  // the verdict so far in pendingResult, which answerConsent settles on if the user refuses.
  if (consent != "granted") {
    std::vector<std::string> reasons = analysis::sensitive::check(view);
    if (local && local->sensitive)
      reasons.push_back("jugé sensible par le modèle local" +
                        (local->sensitiveReason.empty() ? std::string() : " (" + local->sensitiveReason + ")"));
    if (!reasons.empty()) {
      (*rec)["consent"] = json::object{{"reasons", texts(reasons)}, {"askedAt", isoNow()}};
      (*rec)["pendingResult"] = json::object{{"category", r.category},
                                             {"confidence", r.confidence},
                                             {"reasons", texts(r.reasons)},
                                             {"senderLegit", r.senderLegit}};
      ctx.state.touchMessage(id);
      co_return DeepResult{DeepResult::Consent, {r, "rules"}, reasons};
    }
  }

  // A Claude failure is recorded, and the mail settles on the rules' verdict with the local reason
  // added.
  json::object answer;
  try {
    answer = co_await analysis::claude::analyze(view, r, cfg);
  } catch (...) {
    service_.setLastError(core::errorText(std::current_exception()));
    co_return DeepResult{DeepResult::Final, {r, "rules"}, {}};
  }
  // The raw answer is kept on the record and counted, then read with range checks for the merge.
  rec = record(id);
  if (!rec) co_return DeepResult{DeepResult::Retry, {}, {}};
  (*rec)["claude"] = std::move(answer);
  countClaude();
  Analysis a = readAnalysis((*rec)["claude"].get_object());
  co_return DeepResult{DeepResult::Final,
                       applyVerdict(a, r, "Claude : " + a.reason, "claude", &(*rec)["claude"].get_object(),
                                    clearedOfSpam(*rec)),
                       {}};
}

// ---- Decisions ----

Task<json::object> Triage::decide(std::string id, json::object body) {
  core::Context& ctx = service_.context();
  json::object* rec = record(id);
  if (!rec) throw HttpError(404, "Mail introuvable");
  const std::string action = stringMember(body, "action");
  const json::value* allowValue = member(body, "allow");
  const bool allow = allowValue && truthy(*allowValue);
  const std::string address = toLower(senderOf(*rec).address);
  // Lists take the sender's address, or its domain when scope is "domain".
  const std::string target = stringMember(body, "scope") == "domain" ? analysis::domainOf(address) : address;
  // Refused up front when the account is not running, since several actions touch the server.
  if (!service_.running(stringMember(*rec, "accountId"))) throw HttpError(404, "Compte indisponible");
  auto& settings = ctx.settings;

  // again looks the record up after a server wait and answers 404 if it vanished.
  auto again = [&]() -> json::object& {
    json::object* r = record(id);
    if (!r) throw HttpError(404, "Mail introuvable");
    return *r;
  };

  // The record's changes are made and touched before the move, so they stand even if the move
  // fails; moveTo reports a failure only through the last error.
  if (action == "spam" || action == "phishing") {
    feedback(*rec, action);
    (*rec)["category"] = action;
    (*rec)["needsReply"] = false;
    (*rec)["state"] = "done";
    ctx.state.touch();
    co_await moveTo(id, settings.text(action == "phishing" ? "folderPhishing" : "folderSpam"));
  } else if (action == "ban") {
    feedback(*rec, "ban");
    settings.addToList("blockedSenders", target);
    (*rec)["category"] = "spam";
    // remove throws on failure, so the state becomes deleted only after the server deletion
    // succeeded.
    if (settings.flag("deleteBlocked")) {
      co_await remove(id);
      again()["state"] = "deleted";
    } else {
      (*rec)["state"] = "done";
      ctx.state.touch();
      co_await moveTo(id, settings.text("folderSpam"));
    }
  } else if (action == "delete") {
    feedback(*rec, "delete");
    co_await remove(id);
    again()["state"] = "deleted";
  } else if (action == "notification") {
    feedback(*rec, "notification");
    if (allow) settings.addToList("notificationSenders", target);
    json::object& r = *rec;
    r["category"] = "notification";
    r["needsReply"] = false;
    r["handled"] = false;
    r["userDecided"] = true;
    r["state"] = "done";
  } else if (action == "legit") {
    feedback(*rec, "legit");
    if (allow) settings.addToList("allowedSenders", target);
    json::object& r = *rec;
    std::string category = stringMember(r, "category");
    // A legitimate mail keeps the order or carrier category, and anything else becomes client.
    if (!isOneOf(category, {"order", "carrier"})) category = "client";
    r["category"] = category;
    r["needsReply"] = category == "client";
    r["state"] = "done";
    r["proposeAllow"] = false;
    r["userDecided"] = true;
  } else if (action == "done" || action == "undone") {
    (*rec)["handled"] = action == "done";
  } else {
    throw HttpError(400, "Action inconnue");
  }
  // The learned filter is taught from the record as decided, if it still exists; done and undone
  // only flip handled, with no feedback and nothing taught.
  if (json::object* decided = record(id)) {
    if (isOneOf(action, {"spam", "phishing", "ban"}))
      service_.learner().teach(*decided, analysis::MailKind::spam);
    else if (isOneOf(action, {"legit", "notification"}))
      service_.learner().teach(*decided, analysis::MailKind::legit);
  }
  ctx.state.touch();
  // Answers 404 if the record vanished during a server wait.
  co_return withoutText(again());
}

void Triage::feedback(const json::object& rec, std::string_view action) {
  json::array& list = arrayIn(service_.context().state.get(), "feedback");
  const json::value* was = member(rec, "category");
  // Corrections go to Claude for rule suggestions: the subject of a mail it was not allowed to
  // read stays out.
  const bool withheld = rec.contains("consent") && stringMember(rec, "claudeConsent") != "granted";
  list.emplace_back(json::object{{"was", was ? *was : json::value(nullptr)},
                                 {"now", action},
                                 {"from", senderOf(rec).address},
                                 {"subject", withheld ? std::string() : subjectOf(rec)},
                                 {"at", isoNow()}});
  // Only the newest MAX_FEEDBACK corrections are kept, the oldest dropped from the front.
  if (list.size() > MAX_FEEDBACK) list.erase(list.begin(), list.begin() + (list.size() - MAX_FEEDBACK));
  service_.context().state.touch();
}

Task<json::object> Triage::answerConsent(std::string id, bool allow) {
  json::object* rec = record(id);
  if (!rec) throw HttpError(404, "Mail introuvable");
  if (stringMember(*rec, "state") != "consent") throw HttpError(400, "Ce mail n'attend aucune autorisation");
  json::object& r = *rec;
  // Allowing marks consent granted, so the next analysis skips the sensitivity check, drops the
  // reason that asked, and queues the record again.
  if (allow) {
    r["claudeConsent"] = "granted";
    r["state"] = "pending";
    json::array kept;
    for (const auto& reason : textList(member(r, "reasons")))
      if (!startsWith(reason, "Contenu sensible")) kept.emplace_back(reason);
    r["reasons"] = std::move(kept);
    service_.context().state.touch();
    enqueueDeep(id);
  } else {
    // Refusing settles on pendingResult, the verdict saved when consent was asked, or on the
    // record's own fields without it; a non-finite confidence reads as 0.
    r["claudeConsent"] = "denied";
    const json::value* pending = member(r, "pendingResult");
    const json::object& from = pending && pending->is_object() ? pending->get_object() : r;
    Verdict v;
    v.category = stringMember(from, "category", "unknown");
    const json::value* c = member(from, "confidence");
    v.confidence = c ? toNumber(*c) : 0;
    if (!std::isfinite(v.confidence)) v.confidence = 0;
    v.reasons = textList(member(from, "reasons"));
    if (const json::value* legit = member(from, "senderLegit")) v.senderLegit = truthy(*legit);
    settle(id, {v, "rules"});
  }
  service_.context().state.touch();
  co_return withoutText(*record(id));
}

Task<json::object> Triage::analyze(std::string id) {
  core::Context& ctx = service_.context();
  json::object* rec = record(id);
  if (!rec) throw HttpError(404, "Mail introuvable");
  // Asks Claude about a snapshot and stores the answer without changing the record's verdict; the
  // reply may only raise proposeAllow.
  json::object snapshot = *rec;
  const json::object cfg = ctx.settings.load();
  Verdict current;
  current.category = stringMember(snapshot, "category", "unknown");
  const json::value* c = member(snapshot, "confidence");
  current.confidence = c && std::isfinite(toNumber(*c)) ? toNumber(*c) : 0;
  current.reasons = textList(member(snapshot, "reasons"));
  json::object answer = co_await analysis::claude::analyze(analysis::viewOf(snapshot), current, cfg);
  // A record removed during the wait answers 404.
  rec = record(id);
  if (!rec) throw HttpError(404, "Mail introuvable");
  Analysis a = readAnalysis(answer);
  (*rec)["claude"] = std::move(answer);
  countClaude();
  // Trusting the sender is proposed only when Claude finds it legitimate and the category is not
  // client, spam or phishing.
  if (a.senderLegit && !isOneOf(stringMember(*rec, "category"), {"client", "spam", "phishing"}))
    (*rec)["proposeAllow"] = true;
  ctx.state.touch();
  co_return withoutText(*rec);
}

// ---- Claude counters ----

void Triage::countClaude() {
  json::object& stats = objectIn(service_.context().state.get(), "claudeStats");
  const json::value* total = member(stats, "analyses");
  double analyses = total ? toNumber(*total) : 0;
  stats["analyses"] = numberValue((std::isfinite(analyses) ? analyses : 0) + 1);
  json::object& byDay = objectIn(stats, "byDay");
  // The day key is the YYYY-MM-DD prefix of the ISO timestamp.
  std::string today = isoNow().substr(0, 10);
  const json::value* count = byDay.if_contains(today);
  double n = count ? toNumber(*count) : 0;
  byDay[today] = numberValue((std::isfinite(n) ? n : 0) + 1);
  // Past CLAUDE_DAYS days the oldest are dropped; ISO day keys sort by date as text.
  if (byDay.size() > CLAUDE_DAYS) {
    std::vector<std::string> days;
    for (const auto& kv : byDay) days.emplace_back(kv.key());
    std::sort(days.begin(), days.end());
    std::set<std::string> dropped(days.begin(), days.end() - static_cast<std::ptrdiff_t>(CLAUDE_DAYS));
    json::object kept;
    for (auto& kv : byDay)
      if (!dropped.count(std::string(kv.key()))) kept.emplace(kv.key(), kv.value());
    byDay = std::move(kept);
  }
  service_.context().state.touch();
}

ClaudeStats Triage::claudeStats() const {
  ClaudeStats out;
  const json::value* stats = service_.context().state.get().if_contains("claudeStats");
  if (!stats || !stats->is_object()) return out;
  auto whole = [](const json::value& v) {
    double n = toNumber(v);
    return std::isfinite(n) ? static_cast<std::int64_t>(n) : 0;
  };
  if (const json::value* total = member(stats->get_object(), "analyses")) out.total = whole(*total);
  const json::value* byDay = member(stats->get_object(), "byDay");
  if (!byDay || !byDay->is_object()) return out;
  const std::int64_t now = nowMs();
  const std::string today = isoUtc(now).substr(0, 10);
  for (const auto& kv : byDay->get_object()) {
    if (kv.key() == today) out.today = whole(kv.value());
    auto day = parseIso(kv.key());
    // A day counts when its start is less than seven days ago: today and the six days before it.
    if (day && now - *day < 7LL * 24 * 3600 * 1000) out.week += whole(kv.value());
  }
  return out;
}

// ---- Journal ----

namespace {

// The log is read by the user: its words are French, whatever the record's keys say.
std::string inFrench(std::string_view word) {
  // Words with no entry, such as client or spam, are shown unchanged.
  static const std::map<std::string_view, std::string_view> WORDS = {
      {"order", "commande"}, {"carrier", "transporteur"}, {"phishing", "arnaque"}, {"unknown", "indéterminé"},
      {"rules", "règles"}, {"prefilter", "préfiltre"}, {"local", "modèle local"}, {"claude", "Claude"},
      {"pending", "en attente d'analyse"}, {"consent", "accord demandé"}, {"kept", "gardé"}, {"auto", "rangé"},
      {"review", "à trancher"}, {"done", "décidé"}, {"deleted", "supprimé"},
  };
  auto it = WORDS.find(word);
  return std::string(it == WORDS.end() ? word : it->second);
}

}  // namespace

// Appends one JSON line per decision to tri.jsonl in the data directory and writes a short line to
// the log; each part swallows its own errors, so journaling cannot interrupt triage.
void Triage::journal(const json::object& rec, const json::object& extra) {
  try {
    json::object line;
    line["at"] = isoNow();
    if (const json::value* v = member(rec, "accountId")) line["account"] = *v;
    const std::string address = senderOf(rec).address;
    if (!address.empty()) line["from"] = address;
    const std::string subject = subjectOf(rec);
    if (!subject.empty()) line["subject"] = clipChars(subject, 120);
    for (std::string_view key : {"category", "confidence", "via", "state", "local"})
      if (const json::value* v = member(rec, key)) line[key] = *v;
    if (const json::value* c = member(rec, "claude"); c && c->is_object()) {
      const json::value* cat = member(c->get_object(), "category");
      const json::value* conf = member(c->get_object(), "confidence");
      line["claude"] = json::object{{"category", cat ? *cat : json::value(nullptr)},
                                    {"confidence", conf ? *conf : json::value(nullptr)}};
    }
    if (const json::value* learned = member(rec, "learned")) line["learned"] = *learned;
    for (const auto& kv : extra) line[kv.key()] = kv.value();
    // The file stays open between lines; after a failed write it is closed and its error state
    // cleared, so the next line reopens it.
    if (!journalFile_.is_open())
      journalFile_.open(service_.context().dataDir / "tri.jsonl", std::ios::app | std::ios::binary);
    journalFile_ << toJson(line) << '\n';
    journalFile_.flush();
    if (!journalFile_) {  // opened again for the next line
      journalFile_.close();
      journalFile_.clear();
    }
  } catch (...) {
  }
  try {
    const json::value* confidence = member(rec, "confidence");
    std::string via = stringMember(rec, "via");
    std::string state = stringMember(rec, "state");
    core::log("info", "tri",
              (senderOf(rec).address.empty() ? std::string("?") : senderOf(rec).address) + " — « " +
                  clipChars(subjectOf(rec), 80) + " » → " + inFrench(stringMember(rec, "category")) + " (" +
                  (confidence ? toText(*confidence) : std::string()) + ", " + inFrench(via.empty() ? "rules" : via) +
                  (state.empty() ? "" : ", " + inFrench(state)) + ")");
  } catch (...) {
  }
}

// ---- Accounts without triage ----

Task<> Triage::trackOrders(std::string accountId, std::string id, json::object mail) {
  core::Context& ctx = service_.context();
  boundText(mail);
  json::object rec = std::move(mail);
  rec["id"] = id;
  rec["accountId"] = accountId;
  rec["snippet"] = "";
  rec["folder"] = "INBOX";
  rec["handled"] = false;
  rec["needsReply"] = false;
  rec["state"] = "kept";
  rec["receivedAt"] = isoNow();
  // lite marks records made only for order tracking.
  rec["lite"] = true;

  const json::object cfg = ctx.settings.load();
  Verdict r = analysis::classify(analysis::viewOf(rec), cfg);
  // Blocked, spam or phishing mail creates no order.
  if (r.blocked || isOneOf(r.category, {"spam", "phishing"})) co_return;
  std::optional<json::object> event;
  std::string via = "rules";
  if (isOneOf(r.category, {"order", "carrier"})) {
    event = analysis::orders::extract(rec, nullptr);
  } else {
    const std::string text = stringMember(rec, "text");
    // Only the subject and the first 600 characters of text are matched.
    const bool orderLike = orderish().test(subjectOf(rec) + "\n" + clipChars(text, 600));
    // The local model is asked only when it is enabled, the mail looks order-related and its
    // authentication results did not fail.
    if (ctx.settings.flag("localEnabled") && orderLike && !analysis::authFailed(stringMember(rec, "authResults"))) {
      std::optional<analysis::local::LocalVerdict> l;
      try {
        l = co_await analysis::local::classify(analysis::viewOf(rec), r, cfg);
      } catch (...) {
        service_.setLastError("modèle local : " + core::errorText(std::current_exception()));
      }
      // Its answer is used only when it is order-related, not spam or phishing, and at or above
      // localConfidence.
      if (l && l->orderRelated && !isOneOf(l->category, {"spam", "phishing"}) &&
          l->confidence >= ctx.settings.number("localConfidence")) {
        via = "local";
        json::object hint = l->toJson();
        event = analysis::orders::extract(rec, &hint);
        // When extraction finds nothing but the model gave a status and an order number that
        // occurs in the text, a minimal event is built from them; the text check keeps a number
        // absent from the mail out.
        if (!event && l->orderNumber && l->status && text.find(*l->orderNumber) != std::string::npos) {
          json::array items;
          for (const auto& item : l->items) items.emplace_back(item);
          event = json::object{{"orderNumber", *l->orderNumber}, {"tracking", nullptr}, {"status", *l->status},
                               {"total", nullptr},  {"eta", nullptr},   {"trackUrl", nullptr},
                               {"carrier", nullptr}, {"items", std::move(items)}, {"invoice", false}};
        }
      }
    }
  }
  // The account may have been removed while the local model thought: its records are purged.
  if (!event || record(id) || !service_.accounts().get(accountId)) co_return;
  // The record is stored only now, as an order at 0.8, so non-order mail of untriaged accounts
  // leaves no record.
  rec["category"] = "order";
  rec["confidence"] = 0.8;
  rec["reasons"] = json::array{"Commande détectée dans une boîte non triée"};
  rec["via"] = via;
  objectIn(ctx.state.get(), "messages")[id] = std::move(rec);
  json::object& stored = *record(id);
  json::object& orders = objectIn(ctx.state.get(), "orders");
  auto applied = analysis::orders::apply(orders, *event, stored);
  std::string key;
  if (applied.order) {
    key = stringMember(*applied.order, "key");
    stored["orderKey"] = key;
    // Notifies on applied.changed only, not on isNew.
    if (applied.changed) noticeOrder(ctx.settings, *applied.order, stored);
  }
  journal(stored, json::object{{"lite", true}, {"order", key}});
  ctx.state.touch();
}

}  // namespace bm::service
