/*
 * Serves one IMAP account as a mail provider: folders, listing, reading, flags, moves, drafts,
 * sending, mail groups, samples and watching for new mail. Requests share one Client. connection()
 * opens it once even when several callers ask at the same time. onShared() runs a request body on
 * it and runs the body once more when the link was found dead before the request was sent.
 * closeWhenIdle() logs the client out after a quiet period. Watching uses a second connection of
 * its own: watchLoop selects INBOX, hands over mails past lastUid_ in UID order and then IDLEs,
 * while pollLoop wakes it. stop() ends both connections.
 */
#include "engine/mail/imap_provider.h"

#include <algorithm>
#include <array>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <cmath>
#include <map>
#include <set>
#include <unordered_map>

#include "common/regex.h"
#include "common/text.h"
#include "common/time.h"
#include "engine/core/log.h"
#include "engine/mail/mime_compose.h"
#include "engine/mail/mime_parse.h"
#include "engine/mail/raw_header.h"
#include "engine/mail/smtp/client.h"

namespace bm::mail {
namespace {

using imap::Client;
using imap::Command;
using imap::FetchData;

// The same timeouts serve the shared connection, the watcher and the SMTP send.
constexpr Timeouts CONNECTION_TIMEOUTS{std::chrono::seconds(15), std::chrono::seconds(15), std::chrono::seconds(120)};
// BODYSTRUCTURE lets summaryOf mark attachments without fetching any body.
constexpr const char* SUMMARY_ITEMS = "(UID FLAGS ENVELOPE INTERNALDATE BODYSTRUCTURE)";
// BODY.PEEK leaves \Seen unchanged, so a mail is marked read only when get() is asked to do it.
constexpr const char* SOURCE_ITEMS = "(UID FLAGS BODY.PEEK[])";
// A new mail is handed over from the start of its source (headers, then the start of the text:
// all the triage reads), so a huge mail costs no more than this to fetch and parse.
constexpr std::size_t HANDOVER_BYTES = 1u << 20;
// How many new mails one fetch in fetchNew asks for; after a failed batch, mails go one at a time.
constexpr std::size_t HANDOVER_BATCH = 100;
// With HANDOVER_BYTES at 1 << 20 this is "(UID BODYSTRUCTURE BODY.PEEK[]<0.1048576>)": each source
// is cut after its first 1048576 bytes.
const std::string HANDOVER_ITEMS = "(UID BODYSTRUCTURE BODY.PEEK[]<0." + std::to_string(HANDOVER_BYTES) + ">)";
// What tells a group's members apart: the sender and Message-ID, and the list headers.
constexpr const char* GROUP_ITEMS = "(UID ENVELOPE INTERNALDATE BODY.PEEK[HEADER.FIELDS (LIST-ID LIST-UNSUBSCRIBE)])";
// Bounded command lines, even for a set of scattered UIDs.
constexpr std::size_t UIDS_PER_COMMAND = 500;
// Sent mails read to tell an address from one that merely contains it.
constexpr std::size_t WROTE_TO_CHECKED = 50;

// Flags are compared case-insensitively, so "\seen" matches "\Seen".
bool hasFlag(const std::vector<std::string>& flags, std::string_view flag) {
  return std::any_of(flags.begin(), flags.end(), [&](const std::string& f) { return iequalsAscii(f, flag); });
}

// Ranks run 1 to 6 in the order listed; every other role ("other", "all", "flagged") ranks 99, so
// those folders come last and are ordered by name.
int roleRank(const std::string& role) {
  static const std::array<std::string_view, 6> order = {"inbox", "drafts", "sent", "archive", "spam", "trash"};
  auto it = std::find(order.begin(), order.end(), role);
  return it == order.end() ? 99 : static_cast<int>(it - order.begin()) + 1;
}

// Folder names in the order a French reader expects: case and accents only break ties.
std::string collationKey(std::string_view name) {
  // Each accented letter, matched as its UTF-8 bytes after lower-casing, becomes one base letter:
  // "été" gives "ete", "œuvre" gives "ouvre".
  static const std::array<std::pair<std::string_view, char>, 24> folds = {{
      {"à", 'a'}, {"â", 'a'}, {"ä", 'a'}, {"á", 'a'}, {"ç", 'c'}, {"é", 'e'}, {"è", 'e'}, {"ê", 'e'},
      {"ë", 'e'}, {"î", 'i'}, {"ï", 'i'}, {"í", 'i'}, {"ô", 'o'}, {"ö", 'o'}, {"ó", 'o'}, {"ù", 'u'},
      {"û", 'u'}, {"ü", 'u'}, {"ú", 'u'}, {"ÿ", 'y'}, {"ñ", 'n'}, {"œ", 'o'}, {"æ", 'a'}, {"ß", 's'},
  }};
  std::string lower = toLower(name), out;
  // At each position every fold is tried; a byte that starts none of them is copied alone, so
  // other multi-byte characters pass through byte by byte.
  for (size_t i = 0; i < lower.size();) {
    bool folded = false;
    for (const auto& [from, to] : folds) {
      if (std::string_view(lower).substr(i, from.size()) == from) {
        out += to;
        i += from.size();
        folded = true;
        break;
      }
    }
    if (!folded) out += lower[i++];
  }
  return out;
}

// The address is lower-cased so the exact comparisons in wroteTo and groupMembers ignore case.
Person personOf(const imap::EnvelopeAddress& a) {
  return {decodeHeaderText(a.name), toLower(decodeHeaderText(a.address()))};
}

// The date comes from the envelope's Date header, else from INTERNALDATE, else the current time. A
// missing subject becomes "(sans objet)". A response without a UID gives uid 0, so callers keep
// only responses that carry one.
MessageSummary summaryOf(const FetchData& d, const std::string& folder) {
  MessageSummary s;
  s.uid = d.uid.value_or(0);
  s.folder = folder;
  if (d.envelope) {
    const auto& e = *d.envelope;
    if (!e.messageId.empty()) s.messageId = e.messageId;
    s.subject = decodeHeaderText(e.subject);
    if (!e.from.empty()) s.from = personOf(e.from.front());
    for (const auto& a : e.to) s.to.push_back(personOf(a));
    if (auto date = parseMailDate(e.date)) s.date = *date;
  }
  if (s.subject.empty()) s.subject = "(sans objet)";
  if (s.date.empty()) {
    auto internal = imap::parseInternalDate(d.internalDate);
    s.date = internal ? isoUtc(*internal) : isoNow();
  }
  // A response without FLAGS counts as seen; only a flag list that lacks \Seen makes the mail
  // unread.
  s.seen = !d.flags || d.hasFlag("\\Seen");
  s.flagged = d.hasFlag("\\Flagged");
  s.hasAttachments = d.attachmentInStructure;
  return s;
}

// The error raised when a UID fetch brings back no source.
std::string notFound() { return "Mail introuvable"; }

// An IMAP search date (RFC 3501 date-text) for the UTC day of `ms`.
std::string searchDate(std::int64_t ms) {
  static constexpr std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Example: a time on 2025-03-05 UTC gives "5-Mar-2025"; stoi drops the leading zero of the day,
  // and the month indexes the English names IMAP uses.
  const std::string iso = isoUtc(ms);  // 2025-01-31T...
  const int month = std::stoi(iso.substr(5, 2));
  return std::to_string(std::stoi(iso.substr(8, 2))) + "-" + months[static_cast<std::size_t>(month - 1)] + "-" +
         iso.substr(0, 4);
}

// Searches add CHARSET UTF-8 only when this is false, so ASCII searches stay in the plain form.
bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

// INBOX, in any case, wins first. Special-use flags come next and mark the role as special. Then
// the name patterns are tried in order on the display name, and the first match wins. Anything
// else is "other".
FolderRole roleOf(const std::string& path, const std::string& name, const std::vector<std::string>& flags) {
  if (iequalsAscii(path, "INBOX")) return {"inbox", false};
  static const std::array<std::pair<std::string_view, std::string_view>, 7> bySpecial = {{
      {"\\Sent", "sent"}, {"\\Drafts", "drafts"}, {"\\Trash", "trash"}, {"\\Junk", "spam"},
      {"\\Archive", "archive"}, {"\\All", "all"}, {"\\Flagged", "flagged"},
  }};
  for (const auto& [flag, role] : bySpecial)
    if (hasFlag(flags, flag)) return {std::string(role), true};
  static const std::array<std::pair<std::string_view, Regex>, 5> byName = {{
      {"sent", Regex("^(sent|envoy|[ée]l[ée]ments envoy)", "i")},
      {"drafts", Regex("^(draft|brouillon)", "i")},
      {"trash", Regex("^(trash|corbeille|deleted|supprim)", "i")},
      {"spam", Regex("^(spam|junk|ind[ée]sirable|courrier ind)", "i")},
      {"archive", Regex("^(archive)", "i")},
  }};
  // The display name is tested when there is one, else the path.
  const std::string& subject = name.empty() ? path : name;
  for (const auto& [role, pattern] : byName)
    if (pattern.test(subject)) return {std::string(role), false};
  return {"other", false};
}

// Builds the folder list shown to the user from a LIST answer, with roles, in display order.
std::vector<FolderEntry> folderEntries(const std::vector<imap::ListEntry>& listed) {
  std::vector<FolderEntry> entries;
  for (const auto& l : listed) {
    // Folders that cannot be selected are left out.
    if (hasFlag(l.flags, "\\Noselect") || hasFlag(l.flags, "\\NonExistent")) continue;
    auto role = roleOf(l.path, l.name, l.flags);
    entries.push_back({l.path, l.name, role.role, role.special, std::nullopt});
  }
  // When a folder holds a role by special-use flag, folders that only guessed the same role from
  // their name become "other". This leaves pathOf one folder for that role.
  for (const char* role : {"sent", "drafts", "trash", "spam", "archive"}) {
    bool flagged = std::any_of(entries.begin(), entries.end(), [&](const FolderEntry& f) { return f.role == role && f.special; });
    if (!flagged) continue;
    for (auto& f : entries)
      if (f.role == role && !f.special) f.role = "other";
  }
  // Sorted by role rank, then by the folded name; raw byte order of the names decides only when
  // the folded keys are equal. The sort is stable, so equal names keep the server's order.
  std::stable_sort(entries.begin(), entries.end(), [](const FolderEntry& a, const FolderEntry& b) {
    int ra = roleRank(a.role), rb = roleRank(b.role);
    if (ra != rb) return ra < rb;
    auto ka = collationKey(a.name), kb = collationKey(b.name);
    return ka != kb ? ka < kb : a.name < b.name;
  });
  return entries;
}

// NaN or 0 gives 5 minutes, anything below 1 (negatives too) gives 1, and the value is capped at a
// million minutes. Example: 0.5 gives 60000 ms, 10 gives 600000 ms.
std::chrono::milliseconds pollInterval(double pollMinutes) {
  double minutes = std::isnan(pollMinutes) || pollMinutes == 0 ? 5 : std::max(1.0, pollMinutes);
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(minutes, 1e6) * 60000));
}

ImapProvider::ImapProvider(Executor executor, const core::Account& account, core::Settings& settings,
                           core::Worker& worker, Report report)
    : executor_(executor),
      account_(account),
      settings_(settings),
      worker_(worker),
      report_(std::move(report)),
      retryTimer_(executor),
      pollTimer_(executor),
      idleCloseTimer_(executor) {}

// A port outside 1 to 65535, including an unset 0, falls back to 993.
imap::Server ImapProvider::imapServer() const {
  const auto& s = account_.imap.value_or(core::ServerSettings{});
  return {s.host, static_cast<unsigned short>(s.port > 0 && s.port < 65536 ? s.port : 993), s.secure};
}

// connected_ is set only by the watcher, so this reports the watch connection.
ProviderStatus ImapProvider::status() const { return {connected_, "imap", error_}; }

// ---- Shared connection ----

Task<std::shared_ptr<Client>> ImapProvider::connection() {
  // Each request pushes back the idle close of the shared connection.
  if (stopped_) throw std::runtime_error("Compte arrêté");
  lastUse_ = std::chrono::steady_clock::now();
  if (shared_ && shared_->usable()) co_return shared_;
  // Another caller is already opening it: this one waits on a timer that never expires until
  // open() cancels it. After the wake, a shared client means success. No client and no error means
  // stop() cancelled the wait.
  if (opening_) {
    auto turn = std::make_shared<asio::steady_timer>(executor_, asio::steady_timer::time_point::max());
    openWaiters_.push_back(turn);
    boost::system::error_code ec;
    co_await turn->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (shared_) co_return shared_;
    if (!openError_) throw std::runtime_error("Compte arrêté");
    std::rethrow_exception(openError_);
  }
  co_return co_await open();
}

// shared_ is dropped first, so no caller keeps using an old client while the new one opens. Any
// failure is kept in openError_ so every waiter can rethrow it.
Task<std::shared_ptr<Client>> ImapProvider::open() {
  opening_ = true;
  shared_.reset();
  openError_ = nullptr;
  auto client = Client::create(executor_, CONNECTION_TIMEOUTS);
  try {
    co_await client->connect(imapServer(), account_.login(), account_.password);
    co_await client->learnNamespace();
  } catch (const std::exception&) {
    openError_ = std::current_exception();
  }
  opening_ = false;
  if (!openError_) {
    // The idle time counts from when the connection is ready, not from when it was asked for.
    lastUse_ = std::chrono::steady_clock::now();
    shared_ = client;
    // The idle watcher holds both the provider and this client, and stops once shared_ points
    // elsewhere.
    spawn(executor_, closeWhenIdle(shared_from_this(), client));
  }
  // Waiters are woken on success and on failure alike; connection() tells the two apart.
  for (auto& waiter : openWaiters_) waiter->cancel();
  openWaiters_.clear();
  // The failure is stored in error_ for status(), then thrown to this caller.
  if (openError_) {
    try {
      std::rethrow_exception(openError_);
    } catch (const std::exception& e) {
      error_ = e.what();
      throw;
    }
  }
  co_return client;
}

// Runs while this client is still the shared one and usable. It logs out once the idle delay since
// lastUse_ has passed and busy_ is zero. Otherwise it sleeps until the due time, but at least one
// second, so a busy client past its due time is not checked in a tight loop.
Task<> ImapProvider::closeWhenIdle(std::shared_ptr<ImapProvider> self, std::shared_ptr<Client> client) {
  while (!self->stopped_ && self->shared_ == client && client->usable()) {
    auto due = self->lastUse_ + self->delays_.sharedIdleClose;
    if (std::chrono::steady_clock::now() >= due && self->busy_ == 0) {
      self->shared_.reset();
      co_await client->logout();
      co_return;
    }
    self->idleCloseTimer_.expires_at(std::max(due, std::chrono::steady_clock::now() + std::chrono::seconds(1)));
    boost::system::error_code ec;
    co_await self->idleCloseTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // A client replaced by a newer one, or left after stop(), is closed without a logout.
  if (self->shared_ != client) client->close();
}

// Runs a request body on the shared client. A ConnectionGone on the first attempt loops to a fresh
// connection; a second one is thrown. Network and protocol errors are stored in error_ and thrown.
// Other exceptions pass through without touching error_.
template <typename Body>
auto ImapProvider::onShared(Body& body) -> decltype(body(std::shared_ptr<imap::Client>())) {
  for (int attempt = 0;; ++attempt) {
    auto client = co_await connection();
    Busy busy(*this);
    try {
      co_return co_await body(client);
    } catch (const imap::ConnectionGone& e) {
      // Found dead before the request was written (a restart, a dropped link): it has not reached
      // the server, so it runs once more on a fresh connection.
      if (attempt > 0) {
        error_ = e.what();
        throw;
      }
    } catch (const NetworkError& e) {
      error_ = e.what();
      throw;
    } catch (const imap::ProtocolError& e) {
      error_ = e.what();
      throw;
    }
  }
}

// The list is read only when missing or marked stale. The check is repeated under the exclusive
// lease, so callers that waited for the lease do not list again.
Task<> ImapProvider::loadFolders(Client& client) {
  if (folders_ && !foldersStale_) co_return;
  auto lease = co_await client.exclusive();
  if (folders_ && !foldersStale_) co_return;
  auto listed = folderEntries(co_await client.list());
  // The inbox's unseen count stays until it is read again.
  if (folders_)
    for (auto& f : listed)
      for (const auto& old : *folders_)
        if (f.path == old.path) f.unseen = old.unseen;
  folders_ = std::move(listed);
  foldersStale_ = false;
}

// An account setting naming a folder for the role comes first, then a listed folder with that
// role, then the fallback name. The listed step needs loadFolders to have run.
std::string ImapProvider::pathOf(const std::string& role, const std::string& fallback) const {
  if (auto it = account_.folders.find(role); it != account_.folders.end() && it->value().is_string() &&
                                             !it->value().as_string().empty())
    return std::string(it->value().as_string());
  if (folders_)
    for (const auto& f : *folders_)
      if (f.role == role) return f.path;
  return fallback;
}

// ---- Folders and listing ----

Task<std::vector<FolderEntry>> ImapProvider::folders() {
  // Marking the list stale makes loadFolders read it again, so folders made or removed elsewhere
  // appear. Only the inbox's unseen count is refreshed.
  auto body = [&](std::shared_ptr<Client> client) -> Task<std::vector<FolderEntry>> {
    // The user asks for the folders: those made or removed elsewhere show up.
    foldersStale_ = true;
    co_await loadFolders(*client);
    auto lease = co_await client->exclusive();
    for (auto& f : *folders_) {
      if (f.role != "inbox") continue;
      try {
        f.unseen = co_await client->unseen(f.path);
      } catch (const std::exception&) {
        // The previous count stays.
      }
    }
    co_return *folders_;
  };
  co_return co_await onShared(body);
}

// Without a query, messages are addressed by sequence number, counted back from the newest.
// Example: exists 100, offset 0, limit 30 gives "71:100"; offset 90 gives end 10 and start 1, so
// "1:10". With a query, the UIDs matching subject, sender or body are paged newest UID first. Both
// kinds of result are then sorted by date, newest first.
Task<std::vector<MessageSummary>> ImapProvider::list(std::string folder, ListOptions options) {
  auto body = [&](std::shared_ptr<Client> client) -> Task<std::vector<MessageSummary>> {
    auto lease = co_await client->lock(folder, true);
    std::vector<MessageSummary> out;
    auto collect = [&](FetchData&& d) {
      if (d.uid) out.push_back(summaryOf(d, folder));
    };
    // A limit of 0 returns before any request reaches the server.
    if (options.limit == 0) co_return out;
    if (options.q.empty()) {
      std::uint32_t exists = lease.mailbox().exists;
      // An offset at or past the message count returns nothing, which also keeps end from wrapping
      // below zero.
      if (options.offset >= exists) co_return out;
      std::size_t end = exists - options.offset;
      std::size_t start = end > options.limit ? end - options.limit + 1 : 1;
      co_await client->fetch(std::to_string(start) + ":" + std::to_string(end), SUMMARY_ITEMS, false, collect);
    } else {
      Command search("UID SEARCH");
      if (!isAscii(options.q)) search.atom("CHARSET UTF-8");
      search.atom("OR OR SUBJECT").string(options.q).atom("FROM").string(options.q).atom("BODY").string(options.q);
      auto uids = co_await client->uidSearch(search);
      // Highest UID first, as the order of arrival.
      std::sort(uids.rbegin(), uids.rend());
      if (options.offset >= uids.size()) co_return out;
      std::vector<std::uint32_t> page(uids.begin() + static_cast<std::ptrdiff_t>(options.offset),
                                      uids.begin() + static_cast<std::ptrdiff_t>(std::min(uids.size(), options.offset + options.limit)));
      co_await client->fetch(imap::uidSet(page), SUMMARY_ITEMS, true, collect);
    }
    std::stable_sort(out.begin(), out.end(), [](const MessageSummary& a, const MessageSummary& b) { return a.date > b.date; });
    co_return out;
  };
  co_return co_await onShared(body);
}

// ---- Reading ----

Task<std::string> ImapProvider::fetchSource(Client& client, std::uint32_t uid, bool* seen, bool* flagged) {
  // Fetches the whole source by UID and ignores responses for other UIDs or without a body. The
  // flags are written only through non-null pointers. No matching response throws notFound().
  std::optional<std::string> source;
  co_await client.fetch(std::to_string(uid), SOURCE_ITEMS, true, [&](FetchData&& d) {
    if (d.uid != uid || !d.source) return;
    source = std::move(d.source);
    if (seen) *seen = d.hasFlag("\\Seen");
    if (flagged) *flagged = d.hasFlag("\\Flagged");
  });
  if (!source) throw std::runtime_error(notFound());
  co_return std::move(*source);
}

// The folder lease is released before parsing, so the folder is not held while the worker parses.
// The \Seen mark is set afterwards under a lease of the other kind.
Task<FullMessage> ImapProvider::get(std::string folder, std::uint32_t uid, bool markRead) {
  auto body = [&](std::shared_ptr<Client> client) -> Task<FullMessage> {
    bool seen = false, flagged = false;
    std::string source;
    {
      auto lease = co_await client->lock(folder, true);
      source = co_await fetchSource(*client, uid, &seen, &flagged);
    }
    FullMessage message = co_await worker_.run([source = std::move(source), uid, folder, flagged] {
      return toFullMessage(parseMime(source), uid, folder, flagged);
    });
    // The mark is sent only when asked for and the mail was not already seen.
    if (markRead && !seen) {
      try {
        auto lease = co_await client->lock(folder, false);
        co_await client->uidStore(std::to_string(uid), "+FLAGS.SILENT", "(\\Seen)");
      } catch (const std::exception&) {
        // Reading does not fail because the mark could not be set.
      }
    }
    co_return message;
  };
  co_return co_await onShared(body);
}

// The attachment is found by its index in the parsed source, on the worker.
Task<Attachment> ImapProvider::attachment(std::string folder, std::uint32_t uid, std::size_t index) {
  auto body = [&](std::shared_ptr<Client> client) -> Task<Attachment> {
    std::string source;
    {
      auto lease = co_await client->lock(folder, true);
      source = co_await fetchSource(*client, uid, nullptr, nullptr);
    }
    co_return co_await worker_.run([source = std::move(source), index] { return attachmentAt(parseMime(source), index); });
  };
  co_return co_await onShared(body);
}

// "seen" maps to \Seen; any other flag name maps to \Flagged.
Task<> ImapProvider::setFlag(std::string folder, std::uint32_t uid, std::string flag, bool on) {
  auto body = [&](std::shared_ptr<Client> client) -> Task<> {
    auto lease = co_await client->lock(folder, false);
    co_await client->uidStore(std::to_string(uid), on ? "+FLAGS.SILENT" : "-FLAGS.SILENT",
                              flag == "seen" ? "(\\Seen)" : "(\\Flagged)");
  };
  co_return co_await onShared(body);
}

// ---- Moving and deleting ----

Task<std::optional<std::uint32_t>> ImapProvider::resolve(Client& client, const MessageRef& ref) {
  // The Message-ID search comes first. When several copies match, the highest UID is taken.
  // Without a Message-ID, or when it finds nothing, the stored UID is used only if a search still
  // finds it. nullopt means neither way found the mail.
  if (ref.messageId && !ref.messageId->empty()) {
    Command byId("UID SEARCH");
    if (!isAscii(*ref.messageId)) byId.atom("CHARSET UTF-8");
    byId.atom("HEADER Message-ID").string(*ref.messageId);
    auto uids = co_await client.uidSearch(byId);
    if (!uids.empty()) co_return *std::max_element(uids.begin(), uids.end());
  }
  if (ref.uid == 0) co_return std::nullopt;
  // A UID that no longer exists finds nothing, rather than a move that silently does nothing.
  auto uids = co_await client.uidSearch(Command("UID SEARCH").atom("UID " + std::to_string(ref.uid)));
  if (std::find(uids.begin(), uids.end(), ref.uid) == uids.end()) co_return std::nullopt;
  co_return ref.uid;
}

// Resolves a ref under a lease on its folder.
Task<std::optional<std::uint32_t>> ImapProvider::find(MessageRef ref) {
  auto body = [&](std::shared_ptr<Client> client) -> Task<std::optional<std::uint32_t>> {
    auto lease = co_await client->lock(client->serverPath(ref.folder), true);
    co_return co_await resolve(*client, ref);
  };
  co_return co_await onShared(body);
}

// The target is created first. ALREADYEXISTS is expected and ignored; any other refusal is kept.
// The UIDs then move in chunks of UIDS_PER_COMMAND, and the maps the moves return are merged,
// source UID to target UID.
Task<std::map<std::uint32_t, std::uint32_t>> ImapProvider::moveUids(Client& client, const std::vector<std::uint32_t>& uids,
                                                                    const std::string& target) {
  std::optional<imap::CommandError> refused;
  try {
    co_await client.create(target);
    // The new folder must appear the next time folders are loaded.
    foldersStale_ = true;
  } catch (const imap::CommandError& e) {
    // It usually exists already.
    if (e.code != "ALREADYEXISTS") refused = e;
  }
  std::map<std::uint32_t, std::uint32_t> landed;
  for (std::size_t at = 0; at < uids.size(); at += UIDS_PER_COMMAND) {
    std::vector<std::uint32_t> part(uids.begin() + at, uids.begin() + std::min(uids.size(), at + UIDS_PER_COMMAND));
    try {
      landed.merge(co_await client.uidMove(imap::uidSet(part), target));
    } catch (const imap::CommandError& e) {
      // The target is missing because the server would not make it: its reason is the useful one.
      if (refused && (e.code == "TRYCREATE" || e.code == "NONEXISTENT")) throw *refused;
      throw;
    }
  }
  co_return landed;
}

// Returns the mail's UID in the target, or nullopt when the move reported none for it.
Task<std::optional<std::uint32_t>> ImapProvider::move(MessageRef ref, std::string target) {
  auto body = [&](std::shared_ptr<Client> client) -> Task<std::optional<std::uint32_t>> {
    auto lease = co_await client->lock(client->serverPath(ref.folder), false);
    auto uid = co_await resolve(*client, ref);
    if (!uid) throw std::runtime_error("Mail introuvable côté serveur");
    std::vector<std::uint32_t> one{*uid};
    auto landed = co_await moveUids(*client, one, client->serverPath(target));
    auto there = landed.find(*uid);
    co_return there == landed.end() ? std::nullopt : std::optional<std::uint32_t>(there->second);
  };
  co_return co_await onShared(body);
}

// Each ref gets an outcome in the same order: a new UID, a failure when it was not found, or
// neither. The lease is on the first ref's folder, so every ref is resolved in that folder.
Task<std::vector<Provider::Moved>> ImapProvider::moveAll(std::vector<MessageRef> refs, std::string target) {
  std::vector<Moved> outcomes(refs.size());
  if (refs.empty()) co_return outcomes;
  auto body = [&](std::shared_ptr<Client> client) -> Task<> {
    auto lease = co_await client->lock(client->serverPath(refs.front().folder), false);
    // The UIDs the records hold, checked against their Message-IDs in one request; a mail its UID
    // no longer names is looked up alone.
    std::vector<std::uint32_t> held;
    // Refs with UID 0 have no stored UID to check and go straight to resolve().
    for (const auto& ref : refs)
      if (ref.uid) held.push_back(ref.uid);
    std::unordered_map<std::uint32_t, std::string> idOf;
    if (!held.empty())
      co_await client->fetch(imap::uidSet(held), "(UID ENVELOPE)", true, [&](FetchData&& d) {
        if (d.uid && d.envelope) idOf[*d.uid] = trim(d.envelope->messageId);
      });
    std::vector<std::uint32_t> uids;
    std::vector<std::optional<std::uint32_t>> uidOf(refs.size());
    for (std::size_t i = 0; i < refs.size(); ++i) {
      auto found = idOf.find(refs[i].uid);
      // A stored UID is trusted when its mail carries the record's Message-ID, or when the record
      // has none; otherwise resolve() searches for it.
      if (found != idOf.end() && (!refs[i].messageId || found->second == *refs[i].messageId))
        uidOf[i] = refs[i].uid;
      else
        uidOf[i] = co_await resolve(*client, refs[i]);
      if (uidOf[i])
        uids.push_back(*uidOf[i]);
      else
        outcomes[i].failure = std::make_exception_ptr(std::runtime_error("Mail introuvable côté serveur"));
    }
    // Nothing was found, so no folder is created and nothing moves.
    if (uids.empty()) co_return;
    auto landed = co_await moveUids(*client, uids, client->serverPath(target));
    for (std::size_t i = 0; i < refs.size(); ++i)
      if (auto there = uidOf[i] ? landed.find(*uidOf[i]) : landed.end(); there != landed.end()) outcomes[i].uid = there->second;
  };
  // Errors from the body, such as a refused move, are thrown for the whole call; only mails not
  // found are reported per ref.
  co_await onShared(body);
  co_return outcomes;
}

// A mail outside the trash is moved there as a request of its own. A mail already in the trash is
// deleted by UID.
Task<> ImapProvider::remove(MessageRef ref) {
  auto body = [&](std::shared_ptr<Client> client) -> Task<> {
    co_await loadFolders(*client);
    // Both sides go through serverPath, so the trash is recognised however the ref names its
    // folder.
    std::string trash = client->serverPath(pathOf("trash", "Trash"));
    if (client->serverPath(ref.folder) != trash) {
      co_await move(ref, trash);
      co_return;
    }
    auto lease = co_await client->lock(trash, false);
    auto uid = co_await resolve(*client, ref);
    if (!uid) throw std::runtime_error("Mail introuvable côté serveur");
    co_await client->uidDelete(std::to_string(*uid));
  };
  co_return co_await onShared(body);
}

// ---- Sending and drafts ----

Task<SendResult> ImapProvider::send(OutgoingMail mail) {
  // The mail goes out by SMTP first, and an SMTP failure is thrown before anything is appended.
  // The copy appended to Sent uses the same Message-ID, so it matches what was sent.
  Person from = senderOf(account_);
  std::string messageId = newMessageId(account_.address);
  smtp::Envelope envelope{account_.address, envelopeRecipients(mail)};
  const auto& s = account_.smtp.value_or(core::ServerSettings{});
  // A port outside 1 to 65535 falls back to 465.
  smtp::Server server{s.host, static_cast<unsigned short>(s.port > 0 && s.port < 65536 ? s.port : 465), s.secure};
  co_await smtp::send(executor_, server, account_.login(), account_.password, envelope,
                      composeMessage(mail, from, messageId), CONNECTION_TIMEOUTS);

  std::string host = toLowerAscii(imapServer().host);
  // Hosts whose name contains "gmail" or "googlemail" get no appended copy.
  if (host.find("gmail") == std::string::npos && host.find("googlemail") == std::string::npos) {
    std::string failure;
    try {
      auto body = [&](std::shared_ptr<Client> client) -> Task<> {
        co_await loadFolders(*client);
        auto lease = co_await client->exclusive();
        co_await client->append(client->serverPath(pathOf("sent", "Sent")), "(\\Seen)",
                                composeMessage(mail, from, messageId, true));
      };
      co_await onShared(body);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // A failed copy is reported but not thrown, since the mail has already been sent.
    if (!failure.empty()) report_("Copie Envoyés : " + failure);
  }
  co_return SendResult{messageId, false};
}

// Each save appends a new draft with a fresh Message-ID. The old copy is deleted only after the
// new one is stored, so a failure leaves at least one copy.
Task<DraftResult> ImapProvider::saveDraft(OutgoingMail mail, std::optional<std::uint32_t> oldUid) {
  auto body = [&](std::shared_ptr<Client> client) -> Task<DraftResult> {
    co_await loadFolders(*client);
    std::string drafts = client->serverPath(pathOf("drafts", "Drafts"));
    DraftResult result;
    {
      auto lease = co_await client->exclusive();
      std::string raw = composeMessage(mail, senderOf(account_), newMessageId(account_.address), true);
      result.uid = co_await client->append(drafts, "(\\Draft \\Seen)", raw);
    }
    if (oldUid) {
      try {
        auto lease = co_await client->lock(drafts, false);
        co_await client->uidDelete(std::to_string(*oldUid));
      } catch (const std::exception&) {
        // The new draft is saved; an old copy left behind is harmless.
      }
    }
    co_return result;
  };
  co_return co_await onShared(body);
}

// Deletes a draft by UID in the drafts folder.
Task<> ImapProvider::deleteDraft(std::uint32_t uid) {
  auto body = [&](std::shared_ptr<Client> client) -> Task<> {
    co_await loadFolders(*client);
    auto lease = co_await client->lock(client->serverPath(pathOf("drafts", "Drafts")), false);
    co_await client->uidDelete(std::to_string(uid));
  };
  co_return co_await onShared(body);
}

// ---- Groups of mails ----

Task<std::vector<MessageSummary>> ImapProvider::groupMembers(Client& client, const std::string& folder,
                                                             const MailGroup& group) {
  // The server search only narrows the candidates by one criterion. Each candidate's envelope and
  // list headers are then checked with group.holds, and only matches count. An empty search text
  // returns no members without a request.
  std::vector<MessageSummary> members;
  std::string text = group.searchText();
  if (text.empty()) co_return members;
  Command search("UID SEARCH");
  if (!isAscii(text)) search.atom("CHARSET UTF-8");
  switch (group.by) {
    case MailGroup::By::sender: search.atom("FROM"); break;
    case MailGroup::By::listId: search.atom("HEADER List-Id"); break;
    case MailGroup::By::listUnsubscribe: search.atom("HEADER List-Unsubscribe"); break;
    case MailGroup::By::messageId: search.atom("HEADER Message-ID"); break;
  }
  auto uids = co_await client.uidSearch(search.string(text));
  for (std::size_t at = 0; at < uids.size(); at += UIDS_PER_COMMAND) {
    std::vector<std::uint32_t> part(uids.begin() + at, uids.begin() + std::min(uids.size(), at + UIDS_PER_COMMAND));
    co_await client.fetch(imap::uidSet(part), GROUP_ITEMS, true, [&](FetchData&& d) {
      if (!d.uid || !d.envelope) return;
      std::string fields = d.headerFields.value_or("");
      std::string from = d.envelope->from.empty() ? "" : personOf(d.envelope->from.front()).address;
      if (group.holds(from, d.envelope->messageId, rawHeader(fields, "List-Id"), rawHeader(fields, "List-Unsubscribe")))
        members.push_back(summaryOf(d, folder));
    });
  }
  co_return members;
}

// Counts a group's members in the folder with the "all" role when there is one, else in INBOX.
Task<GroupSurvey> ImapProvider::survey(MailGroup group) {
  auto body = [&](std::shared_ptr<Client> client) -> Task<GroupSurvey> {
    co_await loadFolders(*client);
    std::string folder = pathOf("all", "INBOX");
    auto lease = co_await client->lock(folder, true);
    co_return surveyOf(co_await groupMembers(*client, folder, group));
  };
  co_return co_await onShared(body);
}

// A role of "trash" targets the trash; any other role targets spam. The Message-IDs of the moved
// mails are returned with the count, and nothing moves when no member is found.
Task<GroupMove> ImapProvider::moveGroup(MailGroup group, std::string role) {
  auto body = [&](std::shared_ptr<Client> client) -> Task<GroupMove> {
    co_await loadFolders(*client);
    std::string target = client->serverPath(role == "trash" ? pathOf("trash", "Trash") : pathOf("spam", "Spam"));
    std::string folder = pathOf("all", "INBOX");
    auto lease = co_await client->lock(folder, false);
    GroupMove moved;
    std::vector<std::uint32_t> uids;
    auto members = co_await groupMembers(*client, folder, group);
    for (const auto& m : members) {
      uids.push_back(m.uid);
      if (m.messageId) moved.messageIds.push_back(*m.messageId);
    }
    if (uids.empty()) co_return moved;
    co_await moveUids(*client, uids, target);
    moved.count = uids.size();
    moved.target = target;
    co_return moved;
  };
  co_return co_await onShared(body);
}

// The address is trimmed and lower-cased to match personOf. A missing sent folder, or a refused
// search, counts as never written to.
Task<bool> ImapProvider::wroteTo(std::string address) {
  address = toLower(trim(address));
  auto body = [&](std::shared_ptr<Client> client) -> Task<bool> {
    co_await loadFolders(*client);
    std::vector<std::uint32_t> uids;
    // The lease is optional so that it can be taken inside the try and still outlive it.
    std::optional<Client::Lease> lease;
    try {
      lease.emplace(co_await client->lock(pathOf("sent", "Sent"), true));
      Command search("UID SEARCH");
      if (!isAscii(address)) search.atom("CHARSET UTF-8");
      search.atom("OR OR TO").string(address).atom("CC").string(address).atom("BCC").string(address);
      uids = co_await client->uidSearch(search);
    } catch (const imap::CommandError&) {
      // No sent folder yet: nothing was written from this account.
      uids.clear();
    }
    if (uids.empty()) co_return false;
    // The server also matches parts of addresses: the latest few are checked exactly.
    std::sort(uids.rbegin(), uids.rend());
    // Example: 120 matches leave the 50 highest UIDs to be checked.
    if (uids.size() > WROTE_TO_CHECKED) uids.resize(WROTE_TO_CHECKED);
    bool found = false;
    co_await client->fetch(imap::uidSet(uids), "(UID ENVELOPE)", true, [&](FetchData&& d) {
      if (!d.envelope) return;
      // An exact match in To, Cc or Bcc of any checked mail is enough.
      for (const auto* list : {&d.envelope->to, &d.envelope->cc, &d.envelope->bcc})
        for (const auto& a : *list) found = found || personOf(a).address == address;
    });
    co_return found;
  };
  co_return co_await onShared(body);
}

// ---- Samples for the learned filter ----

Task<std::size_t> ImapProvider::sample(SampleRequest request, SampleFilter wanted, MailHandler onMail) {
  // A mail found by the first pass: its arrival time for the sort, its summary, and whether it was
  // answered.
  struct Candidate {
    std::int64_t arrived = 0;
    MessageSummary summary;
    bool answered = false;
  };
  std::vector<Candidate> candidates;
  // Folders are deduplicated by server path, so a folder given twice is read once.
  std::set<std::string> paths;
  // BEFORE compares days: a mail counts as kept once its whole day lies before the time given.
  const std::string criteria =
      request.keptBefore > 0 ? "OR ANSWERED BEFORE " + searchDate(request.keptBefore) : std::string("ALL");
  for (const auto& folder : request.folders) {
    auto body = [&](std::shared_ptr<Client> client) -> Task<> {
      const std::string path = client->serverPath(folder);
      // A folder already read is skipped.
      if (!paths.insert(path).second) co_return;
      std::optional<Client::Lease> lease;
      try {
        // A folder that cannot be opened is skipped rather than failing the whole sample.
        lease.emplace(co_await client->lock(path, true));
      } catch (const imap::CommandError&) {
        co_return;  // not made yet: nothing to read
      }
      auto uids = co_await client->uidSearch(Command("UID SEARCH").atom(criteria));
      std::sort(uids.begin(), uids.end());
      // Each folder keeps its `limit` highest UIDs.
      if (uids.size() > request.limit) uids.erase(uids.begin(), uids.end() - static_cast<std::ptrdiff_t>(request.limit));
      constexpr std::size_t PER_FETCH = 500;
      for (std::size_t at = 0; at < uids.size(); at += PER_FETCH) {
        std::vector<std::uint32_t> part(uids.begin() + static_cast<std::ptrdiff_t>(at),
                                        uids.begin() + static_cast<std::ptrdiff_t>(std::min(uids.size(), at + PER_FETCH)));
        co_await client->fetch(imap::uidSet(part), "(UID FLAGS INTERNALDATE ENVELOPE)", true, [&](FetchData&& d) {
          if (!d.uid) return;
          candidates.push_back({imap::parseInternalDate(d.internalDate).value_or(0), summaryOf(d, path),
                                d.hasFlag("\\Answered")});
        });
      }
    };
    co_await onShared(body);
  }
  // Across all folders the newest `limit` by INTERNALDATE are kept; an unparsable date counts as 0
  // and sorts last.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.arrived > b.arrived; });
  if (candidates.size() > request.limit) candidates.resize(request.limit);

  std::map<std::string, std::vector<std::uint32_t>> chosen;
  for (const auto& c : candidates)
    if (!wanted || wanted(c.summary, c.answered)) chosen[c.summary.folder].push_back(c.summary.uid);
  // Sources are cut after request.maxBytes bytes.
  const std::string items = "(UID BODY.PEEK[]<0." + std::to_string(request.maxBytes) + ">)";
  std::size_t handed = 0;
  for (auto& [path, uids] : chosen) {
    // In batches, each under the lock only while it runs, so the reader and moves go between them.
    constexpr std::size_t PER_BATCH = 50;
    // Between batches the loop checks stopped_, so stop() ends a long sample early.
    for (std::size_t at = 0; at < uids.size() && !stopped_; at += PER_BATCH) {
      std::vector<std::uint32_t> part(uids.begin() + static_cast<std::ptrdiff_t>(at),
                                      uids.begin() + static_cast<std::ptrdiff_t>(std::min(uids.size(), at + PER_BATCH)));
      auto body = [&](std::shared_ptr<Client> client) -> Task<> {
        auto lease = co_await client->lock(path, true);
        co_await client->fetch(imap::uidSet(part), items, true, [&](FetchData&& d) {
          if (!d.uid || !d.source) return;
          // A mail that cannot be parsed, or that onMail throws on, is logged and skipped; handed
          // counts only mails that went through.
          try {
            onMail(toMailRecord(parseMime(*d.source, PartContents::metadataOnly), *d.uid));
            ++handed;
          } catch (...) {
            console::uncaught(std::current_exception());
          }
        });
      };
      co_await onShared(body);
    }
  }
  co_return handed;
}

// ---- Watching ----

Task<> ImapProvider::watch(MailHandler onMail, std::uint32_t fromUid, std::uint32_t uidValidity,
                           InboxHandler onInbox) {
  // Stores the handlers and the starting point, starts both loops and returns at once.
  onMail_ = std::move(onMail);
  onInbox_ = std::move(onInbox);
  lastUid_ = fromUid;
  uidValidity_ = uidValidity;
  spawn(executor_, watchLoop(shared_from_this()));
  spawn(executor_, pollLoop(shared_from_this()));
  co_return;
}

// The wait ends early when stop() cancels the timer; the cancellation error is ignored.
Task<> ImapProvider::pause(std::chrono::milliseconds delay) {
  retryTimer_.expires_after(delay);
  boost::system::error_code ec;
  co_await retryTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Each round builds a new client. A round that failed before the inbox was open is stored,
// reported and retried after retryAfterFailure; a refused login is reported as LOGIN_REFUSED. A
// round that ended after it was open waits retryAfterClose.
Task<> ImapProvider::watchLoop(std::shared_ptr<ImapProvider> self) {
  while (!self->stopped_) {
    auto client = Client::create(self->executor_, CONNECTION_TIMEOUTS);
    self->watcher_ = client;
    bool established = false;
    std::string failure;
    bool refused = false;
    try {
      co_await client->connect(self->imapServer(), self->account_.login(), self->account_.password);
      // Until the inbox is open the attempt has failed: reported, and retried like a refused connection.
      co_await self->startInbox(*client);
      established = true;
      self->connected_ = true;
      self->error_.reset();
      // Fetches what arrived, then IDLEs for idleRenewal; pollLoop and stop() call wake() on this
      // client while watcherIdle_ is set.
      while (!self->stopped_) {
        co_await self->fetchNew(*client);
        if (self->stopped_) break;
        self->watcherIdle_ = true;
        co_await client->idle(self->delays_.idleRenewal);
        self->watcherIdle_ = false;
      }
    } catch (const imap::CommandError& e) {
      failure = e.what();
      refused = e.authFailed;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    self->watcherIdle_ = false;
    // After stop() the watcher logs out instead of being cut.
    if (self->stopped_) {
      co_await client->logout();
      break;
    }
    client->close();
    self->connected_ = false;
    if (!established) {
      std::string text = refused ? LOGIN_REFUSED : failure;
      self->error_ = text;
      self->report_(self->account_.address + " : " + text);
      co_await self->pause(self->delays_.retryAfterFailure);
    } else {
      if (!failure.empty()) self->error_ = failure;
      co_await self->pause(self->delays_.retryAfterClose);
    }
  }
}

// Selects INBOX and checks the starting point against its numbering. A changed UIDVALIDITY, or a
// last UID at or above UIDNEXT, restarts from 0. The new numbering and the starting point are then
// passed to onInbox_.
Task<> ImapProvider::startInbox(Client& client) {
  auto box = co_await client.select("INBOX", false);
  bool renumbered = false;
  if (uidValidity_ != 0 && box.uidValidity != uidValidity_) {
    core::log("warn", "imap",
              account_.address + " : la boîte de réception a été renumérotée par le serveur, reprise des 30 derniers mails");
    lastUid_ = 0;
    renumbered = true;
  }
  // A last UID at or above UIDNEXT was recorded for an inbox numbered otherwise since.
  if (lastUid_ != 0 && box.uidNext != 0 && lastUid_ >= box.uidNext) {
    core::log("warn", "imap",
              account_.address + " : la boîte de réception a été renumérotée par le serveur, reprise des 30 derniers mails");
    lastUid_ = 0;
    renumbered = true;
  }
  // A starting point stored for this very numbering stands, even 0 (an inbox that was empty then):
  // everything that arrived since is new mail, not a first start.
  const bool known = !renumbered && uidValidity_ != 0 && box.uidValidity == uidValidity_;
  uidValidity_ = box.uidValidity;
  // A reset happens only when there is no starting point for this numbering, and it goes back
  // FIRST_START_MAILS mails. Example: UIDNEXT 1000 sets lastUid_ to 999 - FIRST_START_MAILS, so
  // the next search asks for the last FIRST_START_MAILS UIDs below 1000.
  const bool reset = lastUid_ == 0 && !known;
  if (reset) {
    std::uint32_t next = box.uidNext;
    if (next == 0 && box.exists > 0) {
      // The server did not say: the UID of the last message tells.
      co_await client.fetch("*", "(UID)", false, [&](FetchData&& d) {
        if (d.uid) next = std::max(next, *d.uid + 1);
      });
    }
    lastUid_ = next > FIRST_START_MAILS + 1 ? next - 1 - FIRST_START_MAILS : 0;
  }
  // The third argument tells whether the starting point was reset.
  if (onInbox_) onInbox_(uidValidity_, lastUid_, reset);
}

// One new mail being read on the worker, handed over once read, in the order the mails came.
struct ImapProvider::Reading {
  // done becomes true once the worker has finished; then either record or error is set.
  std::uint32_t uid = 0;
  std::optional<MailRecord> record;
  std::exception_ptr error;
  bool done = false;
};

// Hands readings over strictly in queue order. It sleeps on the shared timer, which every
// completion cancels, and checks done again, since another mail may be the one that finished. An
// unreadable mail gets a record that says so, and the watch moves on from it. After stop() the
// queue is drained without handing anything over.
Task<> ImapProvider::handOverRead(std::shared_ptr<std::deque<Reading>> readings,
                                  std::shared_ptr<asio::steady_timer> read) {
  while (!readings->empty()) {
    Reading& next = readings->front();
    while (!next.done) {
      boost::system::error_code ec;
      read->expires_at(asio::steady_timer::time_point::max());
      co_await read->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (!stopped_) {
      if (!next.record) {
        // Said in its record, and passed over for good like any mail handed over.
        next.record.emplace();
        next.record->uid = next.uid;
        next.record->date = isoNow();
        next.record->unreadable = "Mail illisible : " + core::errorText(next.error);
      }
      onMail_(std::move(*next.record));
    }
    readings->pop_front();
  }
}

Task<> ImapProvider::fetchNew(Client& client) {
  if (!connected_ || stopped_) co_return;
  // Example: lastUid_ 41 searches "UID 42:*".
  auto uids = co_await client.uidSearch(Command("UID SEARCH").atom("UID " + std::to_string(lastUid_ + 1) + ":*"));
  std::sort(uids.begin(), uids.end());
  // Each mail is read on the worker as soon as it arrives; the batch is handed over in order once fetched.
  auto readings = std::make_shared<std::deque<Reading>>();
  auto read = std::make_shared<asio::steady_timer>(executor_, asio::steady_timer::time_point::max());
  std::vector<std::uint32_t> batch;  // sorted
  // Called for each fetch response. An accepted mail is queued and its parsing starts on the
  // worker at once.
  auto handOver = [&](FetchData&& d) {
    // An open range may bring back the newest message even when it is older than the range. A
    // mail not asked for is not taken either: a hostile server could send them without end, or
    // one far beyond the batch that would make every asked mail after it look old.
    if (!d.uid || *d.uid <= lastUid_ || !d.source || stopped_) return;
    if (!std::binary_search(batch.begin(), batch.end(), *d.uid)) return;
    // lastUid_ moves as each mail arrives, so the check above also drops a UID sent twice.
    lastUid_ = *d.uid;
    Reading& reading = readings->emplace_back();
    reading.uid = *d.uid;
    auto job = [source = std::move(*d.source), uid = *d.uid, attachments = d.attachmentInStructure] {
      MailRecord record = toMailRecord(parseMime(source, PartContents::metadataOnly), uid);
      // The structure also tells of attachments past the part of the source that was fetched.
      record.hasAttachments = record.hasAttachments || attachments;
      return record;
    };
    // std::deque keeps references to its elements across emplace_back, so the handler's &reading
    // stays valid until handOverRead pops it after done.
    asio::co_spawn(executor_, worker_.run(std::move(job)),
                   [readings, read, &reading](std::exception_ptr error, MailRecord record) {
                     if (error)
                       reading.error = error;
                     else
                       reading.record = std::move(record);
                     reading.done = true;
                     read->cancel();
                   });
  };
  for (std::size_t next = 0; next < uids.size() && !stopped_;) {
    // UIDs already handed over, for example before a failure, are skipped.
    if (uids[next] <= lastUid_) {
      ++next;
      continue;
    }
    // After a batch failed, its mails go one at a time, so only an unreadable one is left out.
    const std::size_t size = lastUid_ < suspectUntil_ ? 1 : HANDOVER_BATCH;
    batch.assign(uids.begin() + static_cast<std::ptrdiff_t>(next),
                 uids.begin() + static_cast<std::ptrdiff_t>(std::min(uids.size(), next + size)));
    std::exception_ptr failed;
    try {
      co_await client.fetch(imap::uidSet(batch), HANDOVER_ITEMS, true, handOver);
    } catch (...) {
      failed = std::current_exception();
    }
    // What came before a failure is handed over too.
    co_await handOverRead(readings, read);
    if (!failed) {
      // Mails that did not come back were deleted in the meantime.
      lastUid_ = std::max(lastUid_, batch.back());
      next += batch.size();
      continue;
    }
    std::string failure;
    bool connectionLost = false;
    try {
      std::rethrow_exception(failed);
    } catch (const imap::CommandError& e) {
      // A server that is busy or unwell for a while: nothing is passed over, the watch tries again.
      if (e.code == "UNAVAILABLE" || e.code == "INUSE" || e.code == "LIMIT") throw;
      failure = e.what();
    } catch (const imap::ProtocolError& e) {
      // The connection is closed by now: the watch reconnects and goes on from lastUid_.
      failure = e.what();
      connectionLost = true;
    }
    // A failed batch is only marked suspect and retried one mail at a time; a failed single mail
    // is skipped and reported.
    if (batch.size() > 1) {
      suspectUntil_ = batch.back();
    } else {
      skipUnreadable(batch.front(), failure);
      ++next;
    }
    // The skip above is recorded before the exception ends the round.
    if (connectionLost) throw imap::ProtocolError(failure);
  }
}

// Moves lastUid_ past the mail so it is never fetched again, then logs and reports it.
void ImapProvider::skipUnreadable(std::uint32_t uid, const std::string& reason) {
  lastUid_ = std::max(lastUid_, uid);
  std::string text = account_.address + " : mail " + std::to_string(uid) + " illisible, ignoré (" + reason + ")";
  core::log("warn", "imap", text);
  report_(text);
}

Task<> ImapProvider::pollLoop(std::shared_ptr<ImapProvider> self) {
  // The interval is read once, so a changed setting applies only to the next watch.
  auto interval = pollInterval(self->settings_.number("pollMinutes"));
  while (!self->stopped_) {
    self->pollTimer_.expires_after(interval);
    boost::system::error_code ec;
    co_await self->pollTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (self->stopped_) break;
    // Only a connected watcher is woken; while reconnecting, nothing is woken.
    if (self->connected_ && self->watcher_) self->watcher_->wake();
  }
}

Task<> ImapProvider::stop() {
  // stopped_ is set first, so every loop that wakes from a cancelled timer sees it and ends.
  stopped_ = true;
  pollTimer_.cancel();
  retryTimer_.cancel();
  idleCloseTimer_.cancel();
  for (auto& waiter : openWaiters_) waiter->cancel();
  if (watcher_) {
    // An idling watcher ends its IDLE and logs out by itself; anything else is cut.
    if (watcherIdle_)
      watcher_->wake();
    else
      watcher_->close();
  }
  // Moving shared_ out ends closeWhenIdle, which sees shared_ changed. A client with no request
  // running is logged out; a busy one is cut.
  if (auto shared = std::move(shared_)) {
    if (busy_ == 0)
      co_await shared->logout();
    else
      shared->close();
  }
}

// ---- Discovery's login attempt ----

Task<std::optional<std::string>> tryImapLogin(core::ServerSettings server, std::string user, std::string password) {
  // Tries one login with short timeouts. nullopt means success; otherwise it returns a reason
  // text. The client is logged out whatever happened.
  auto client = Client::create(co_await asio::this_coro::executor,
                               Timeouts{std::chrono::seconds(8), std::chrono::seconds(8), std::chrono::seconds(10)});
  std::optional<std::string> reason;
  // Named, not a braced temporary: GCC 12 destroys those twice inside a co_await expression.
  imap::Server target{server.host, static_cast<unsigned short>(server.port), server.secure};
  try {
    co_await client->connect(target, user, password);
  } catch (const imap::CommandError& e) {
    // An authentication failure gets one fixed reason; other refusals give the server's text.
    reason = e.authFailed ? "identifiants refusés" : e.what();
  } catch (const NetworkError& e) {
    // Network failures are described by their kind only.
    reason = e.kind();
  } catch (const std::exception& e) {
    reason = e.what();
  }
  co_await client->logout();
  co_return reason;
}

}  // namespace bm::mail
