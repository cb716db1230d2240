/*
 * An IMAP client over one transport connection. Commands are built as text pieces with optional
 * literals and sent under a fresh tag. Replies are cut from a reusable receive buffer by a framer
 * until the tagged answer comes. Untagged replies and response codes update shared state along the
 * way: capabilities, the selected mailbox's counts and mode, the last COPYUID arguments, and the
 * BYE and growth flags. A lease lock queues users in order, and lock() then selects a mailbox.
 * connect() must succeed before commands run, and idle() waits for new mail through IDLE or NOOP
 * polling, ended by a timer that wake() or mailbox growth cancels.
 */
#include "engine/mail/imap/client.h"

#include <boost/asio/redirect_error.hpp>
#include <cstring>

#include "common/base64.h"
#include "common/text.h"
#include "engine/core/log.h"
#include "engine/mail/imap/utf7.h"

namespace bm::mail::imap {
namespace {

// The least room a read asks for, even when no literal is pending.
constexpr size_t READ_CHUNK = 256 * 1024;
// Caps one read's request even when the framer expects a bigger literal.
constexpr size_t MAX_CHUNK = 16u << 20;
// Once drained, a buffer larger than this is freed rather than kept.
constexpr size_t MAX_KEPT = 4u << 20;

}  // namespace

// The text is appended unquoted after a space, so the caller must give valid IMAP syntax.
Command& Command::atom(std::string_view text) {
  text_ += ' ';
  text_ += text;
  return *this;
}

// Text that quoted() can express goes inline as a quoted string; anything it refuses is sent as a
// literal.
Command& Command::string(std::string_view text) {
  if (auto q = quoted(text)) return atom(*q);
  return literal(text);
}

// The UTF-8 path goes through encodeMailboxName before being sent as a string.
Command& Command::mailbox(std::string_view utf8Path) { return string(encodeMailboxName(utf8Path)); }

// Closes the current text as a piece ending in a space and attaches the bytes as its literal; text
// added afterwards starts a new piece.
Command& Command::literal(std::string_view bytes) {
  done_.push_back({text_ + ' ', std::string(bytes)});
  text_.clear();
  return *this;
}

// The trailing text always comes last with no literal, and run() stops at the first piece without
// one, so that piece ends the command line. For APPEND with a message, the pieces are the text up
// to the message, then an empty text, so the line ends with the literal and CRLF.
std::vector<Command::Piece> Command::pieces() const {
  auto all = done_;
  all.push_back({text_, std::nullopt});
  return all;
}

// Clients live in a shared_ptr because lock() and idle() call shared_from_this().
std::shared_ptr<Client> Client::create(Executor executor, Timeouts timeouts) {
  return std::shared_ptr<Client>(new Client(executor, timeouts));
}

Client::Client(Executor executor, Timeouts timeouts)
    : executor_(executor), timeouts_(timeouts), transport_(executor) {}

Client::~Client() { transport_.close(); }

// Cancelling the idle timer also ends any wait in idle() or its DONE task.
void Client::close() {
  transport_.close();
  if (idleWake_) idleWake_->cancel();
}

bool Client::usable() const { return transport_.open() && !bye_; }

// Capabilities are stored upper-cased, so this lookup ignores case.
bool Client::hasCapability(std::string_view name) const { return capabilities_.count(toUpper(name)) > 0; }

// buffer_[start_, end_) holds received bytes not yet consumed. Each pass feeds that whole range to
// framer_, which gives the length of one complete response, or 0 when more bytes are needed. A
// framing or parse error closes the connection, since the stream's position can no longer be
// trusted.
Task<Response> Client::readResponse(std::chrono::milliseconds timeout) {
  while (true) {
    std::string_view pending = std::string_view(buffer_).substr(start_, end_ - start_);
    size_t size;
    try {
      size = framer_.feed(pending);
    } catch (const ProtocolError&) {
      close();
      throw;
    }
    if (size) {
      Response r;
      try {
        r = parseResponse(pending.substr(0, size));
      } catch (const ProtocolError&) {
        close();
        throw;
      }
      // The framer is reset so the next response is measured from the new start_.
      start_ += size;
      framer_.reset();
      // Once everything is consumed, the offsets go back to zero and the same storage is reused
      // from its start.
      if (start_ == end_) {
        start_ = end_ = 0;
        // A huge message's buffer is not kept for the life of the connection.
        if (buffer_.size() > MAX_KEPT) std::string().swap(buffer_);
      }
      co_return r;
    }
    // Compacting only when the consumed prefix is at least half of end_ means the move copies no
    // more than it frees. For example, start_ 600 and end_ 1000 moves 400 bytes and frees 600.
    if (start_ > 0 && start_ * 2 >= end_) {
      // The framer counts from the first unconsumed byte, so moving the bytes keeps its place.
      std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    // The buffer only grows (once, zero-filled), so reads of small TLS records cost no clearing.
    size_t want = std::min(std::max(READ_CHUNK, framer_.pendingLiteral(end_ - start_)), MAX_CHUNK);
    if (buffer_.size() - end_ < want / 4) buffer_.resize(end_ + want);
    end_ += co_await transport_.readSome(buffer_.data() + end_, buffer_.size() - end_, timeout);
  }
}

Task<> Client::send(std::string_view text) { co_await transport_.write(text, timeouts_.socket); }

// Response codes may come on tagged or untagged replies. A CAPABILITY code replaces the whole set
// and counts as an answer, which connect() uses to skip asking again. COPYUID arguments are kept
// for uidMove() to read.
void Client::handleCode(const Response& r) {
  if (r.code.empty()) return;
  if (r.code == "CAPABILITY") {
    ++capabilityAnswers_;
    capabilities_.clear();
    for (const auto& v : r.codeArgs)
      if (v.isText()) capabilities_.insert(toUpper(v.text));
  } else if (r.code == "UIDVALIDITY") {
    if (auto n = r.codeArgs.empty() ? std::nullopt : r.codeArgs[0].number()) mailbox_.uidValidity = static_cast<std::uint32_t>(*n);
  } else if (r.code == "UIDNEXT") {
    if (auto n = r.codeArgs.empty() ? std::nullopt : r.codeArgs[0].number()) mailbox_.uidNext = static_cast<std::uint32_t>(*n);
  } else if (r.code == "READ-ONLY") {
    mailbox_.readOnly = true;
  } else if (r.code == "READ-WRITE") {
    mailbox_.readOnly = false;
  } else if (r.code == "COPYUID") {
    copyUid_ = r.codeArgs;
  } else if (r.code == "ALERT") {
    core::log("warn", "imap", transport_.host() + " : " + toValidUtf8(r.text));
  }
}

// A BYE marks the client unusable through usable(). EXISTS counts as growth only while selected_
// is true, so the count SELECT itself reports is never taken for new mail. EXPUNGE lowers the
// count without going below zero.
void Client::handleUntagged(Response& r) {
  if (r.status == "BYE") bye_ = true;
  handleCode(r);
  if (r.name == "CAPABILITY") {
    ++capabilityAnswers_;
    capabilities_.clear();
    for (const auto& v : r.data)
      if (v.isText()) capabilities_.insert(toUpper(v.text));
  } else if (r.name == "EXISTS" && r.number) {
    std::uint32_t count = *r.number;
    bool grew = selected_ && count > mailbox_.exists;
    mailbox_.exists = count;
    if (grew) {
      grew_ = true;
      // Cancelling the timer lets idle()'s spawned task send DONE at once.
      if (idling_ && idleWake_) idleWake_->cancel();
      if (onExists) onExists(count);
    }
  } else if (r.name == "EXPUNGE" && r.number) {
    if (mailbox_.exists > 0) --mailbox_.exists;
  }
}

Task<Response> Client::run(const Command& command, const std::function<void(Response&)>& onData) {
  // A client that got BYE, was closed or whose peer left fails before anything is sent.
  if (!usable() || transport_.peerGone())
    throw ConnectionGone("connexion IMAP fermée (" + transport_.host() + ")", "ECONNRESET");
  std::string tag = "A" + std::to_string(++tagCounter_);
  auto pieces = command.pieces();
  // With LITERAL+, literals follow their {n+} marker at once; without it, each marker is sent
  // alone and must be invited.
  bool literalPlus = hasCapability("LITERAL+");
  std::string out = tag + " ";
  for (const auto& piece : pieces) {
    out += piece.text;
    if (!piece.literal) {
      out += "\r\n";
      break;
    }
    out += "{" + std::to_string(piece.literal->size()) + (literalPlus ? "+}\r\n" : "}\r\n");
    if (!literalPlus) {
      co_await send(out);
      out.clear();
      // The server must invite the literal; anything tagged instead is a refusal.
      while (true) {
        Response r = co_await readResponse(timeouts_.socket);
        if (r.kind == Response::Kind::Continuation) break;
        if (r.kind == Response::Kind::Tagged && r.tag == tag)
          throw CommandError("le serveur IMAP a refusé " + command.verb() + " : " + toValidUtf8(r.text), r.code, false);
        handleUntagged(r);
        // onData sees only untagged data replies, not OK, NO or BYE status lines.
        if (onData && r.status.empty()) onData(r);
      }
    }
    out += *piece.literal;
  }
  co_await send(out);
  while (true) {
    Response r = co_await readResponse(timeouts_.socket);
    if (r.kind == Response::Kind::Untagged) {
      handleUntagged(r);
      if (onData && r.status.empty()) onData(r);
      continue;
    }
    // Continuations and other tags are skipped until this command's tag answers.
    if (r.kind == Response::Kind::Continuation || r.tag != tag) continue;
    handleCode(r);
    if (r.status == "OK") co_return r;
    bool auth = command.verb() == "LOGIN" || command.verb() == "AUTHENTICATE";
    // The last argument is true only for a NO to LOGIN or AUTHENTICATE.
    throw CommandError("le serveur IMAP a refusé " + command.verb() + " : " + toValidUtf8(r.text), r.code,
                       auth && r.status == "NO");
  }
}

Task<> Client::connect(const Server& server, const std::string& user, const std::string& password) {
  co_await transport_.connect(server.host, server.port, server.secure, timeouts_.connect);
  Response greeting = co_await readResponse(timeouts_.greeting);
  // The greeting must be an untagged status other than BYE; PREAUTH means already logged in.
  if (greeting.status == "BYE" || greeting.kind != Response::Kind::Untagged || greeting.status.empty())
    throw NetworkError("le serveur IMAP refuse la connexion : " + toValidUtf8(greeting.text), "");
  handleCode(greeting);
  bool preauth = greeting.status == "PREAUTH";
  // Capabilities are asked for only if the greeting's code did not carry them.
  if (capabilities_.empty()) co_await run(Command("CAPABILITY"));
  if (!transport_.secure() && hasCapability("STARTTLS") && !preauth) {
    co_await run(Command("STARTTLS"));
    // Bytes that came before the handshake could be injected by a third party: refuse them.
    if (start_ != end_) {
      close();
      throw NetworkError("réponse STARTTLS invalide (" + server.host + ")", "");
    }
    co_await transport_.startTls(timeouts_.connect);
    // The list from before TLS is dropped and asked for again over the encrypted link.
    capabilities_.clear();
    co_await run(Command("CAPABILITY"));
  }
  if (preauth) co_return;
  // The password never crosses the network in clear, except to a server on this machine.
  if (!transport_.secure() && !transport_.loopback())
    throw NetworkError("le serveur " + server.host + " ne propose pas de connexion chiffrée (STARTTLS) : mot de passe non envoyé", "");
  // Servers announce more after login (MOVE, UIDPLUS): the list is read again unless the login's
  // answer carried it.
  unsigned answers = capabilityAnswers_;
  co_await authenticate(user, password);
  if (capabilityAnswers_ == answers) co_await run(Command("CAPABILITY"));
}

// LOGIN is used unless LOGINDISABLED is announced; otherwise SASL PLAIN carries base64 of NUL,
// user, NUL, password. With SASL-IR that payload goes on the command line itself.
Task<> Client::authenticate(const std::string& user, const std::string& password) {
  if (!hasCapability("LOGINDISABLED")) {
    co_await run(Command("LOGIN").string(user).string(password));
    co_return;
  }
  std::string payload = base64Encode(std::string(1, '\0') + user + std::string(1, '\0') + password);
  if (hasCapability("SASL-IR")) {
    co_await run(Command("AUTHENTICATE").atom("PLAIN").atom(payload));
    co_return;
  }
  // Without SASL-IR the credentials follow the server's invitation.
  std::string tag = "A" + std::to_string(++tagCounter_);
  co_await send(tag + " AUTHENTICATE PLAIN\r\n");
  while (true) {
    Response r = co_await readResponse(timeouts_.socket);
    if (r.kind == Response::Kind::Continuation) {
      // Each continuation gets the payload again; a final tagged answer ends the loop.
      co_await send(payload + "\r\n");
      continue;
    }
    if (r.kind == Response::Kind::Untagged) {
      handleUntagged(r);
      continue;
    }
    if (r.tag != tag) continue;
    handleCode(r);
    if (r.status == "OK") co_return;
    // A NO sets the flag that run() sets for refused logins; a BAD does not.
    throw CommandError("le serveur IMAP a refusé AUTHENTICATE : " + toValidUtf8(r.text), r.code, r.status == "NO");
  }
}

Task<> Client::logout() {
  if (!usable()) {
    close();
    co_return;
  }
  try {
    // A failing LOGOUT is ignored.
    co_await run(Command("LOGOUT"));
  } catch (const std::exception&) {
    // The connection ends either way.
  }
  close();
}

// The lease's end hands the lock to the next waiter or frees it.
Client::Lease::~Lease() {
  if (client_) client_->releaseLock();
}

// Waiters are served first in, first out. locked_ stays true when the lock is handed on, so no
// newcomer can take it in between.
void Client::releaseLock() {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  auto next = waiters_.front();
  waiters_.pop_front();
  next->cancel();  // the lock passes to it
}

Task<Client::Lease> Client::lock(std::string path, bool readOnly) {
  Lease lease = co_await exclusive();
  co_await select(path, readOnly);
  co_return lease;
}

Task<Client::Lease> Client::exclusive() {
  if (locked_) {
    // The timer is set to the largest time point, so only releaseLock()'s cancel wakes it. The
    // error is redirected so that cancel does not throw.
    auto turn = std::make_shared<asio::steady_timer>(executor_, asio::steady_timer::time_point::max());
    waiters_.push_back(turn);
    boost::system::error_code ec;
    co_await turn->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  } else {
    locked_ = true;
  }
  co_return Lease(shared_from_this());
}

// selected_ is false while SELECT or EXAMINE runs, so the EXISTS in its answer is not counted as
// growth. If the command fails, selected_ stays false. grew_ is cleared only after success.
Task<Mailbox> Client::select(const std::string& path, bool readOnly) {
  selected_ = false;
  mailbox_ = Mailbox{path, readOnly};
  co_await run(Command(readOnly ? "EXAMINE" : "SELECT").mailbox(path));
  selected_ = true;
  grew_ = false;
  co_return mailbox_;
}

Task<std::vector<ListEntry>> Client::list() {
  Command command("LIST");
  command.string("").string("*");
  if (hasCapability("SPECIAL-USE") && hasCapability("LIST-EXTENDED")) command.atom("RETURN (SPECIAL-USE)");
  std::vector<ListEntry> entries;
  co_await run(command, [&](Response& r) {
    // LIST data is (flags) delimiter name. The name is the last level after the delimiter, for
    // example "Work/Projects" with "/" gives "Projects"; with no delimiter the whole path is the
    // name.
    if (r.name != "LIST" || r.data.size() < 3 || !r.data[2].isText()) return;
    ListEntry entry;
    for (const auto& flag : r.data[0].list())
      if (flag.isText()) entry.flags.push_back(flag.text);
    entry.path = decodeMailboxName(r.data[2].text);
    const std::string& delimiter = r.data[1].text;
    size_t cut = delimiter.empty() ? std::string::npos : entry.path.rfind(delimiter);
    entry.name = cut == std::string::npos ? entry.path : entry.path.substr(cut + delimiter.size());
    entries.push_back(std::move(entry));
  });
  co_return entries;
}

// Prefixes are gathered from the personal, other users' and shared namespaces. If NAMESPACE is
// missing or yields neither a prefix nor a separator, LIST "" "" asks for the hierarchy delimiter
// alone.
Task<> Client::learnNamespace() {
  personalPrefix_.clear();
  separator_.clear();
  namespacePrefixes_.clear();
  if (hasCapability("NAMESPACE")) {
    co_await run(Command("NAMESPACE"), [&](Response& r) {
      if (r.name != "NAMESPACE") return;
      // Personal, other users', shared: each NIL or a list of (prefix separator ...).
      for (size_t kind = 0; kind < r.data.size() && kind < 3; ++kind) {
        for (const auto& space : r.data[kind].list()) {
          const auto& parts = space.list();
          if (parts.empty() || !parts[0].isText()) continue;
          std::string prefix = decodeMailboxName(parts[0].text);
          std::string separator = parts.size() > 1 && parts[1].isText() ? parts[1].text : "";
          // Personal entries set the prefix and separator until one with a non-empty prefix has
          // been kept.
          if (kind == 0 && namespacePrefixes_.empty()) {
            personalPrefix_ = prefix;
            separator_ = separator;
          }
          if (!prefix.empty()) namespacePrefixes_.push_back(prefix);
        }
      }
    });
    if (!separator_.empty() || !personalPrefix_.empty()) co_return;
  }
  co_await run(Command("LIST").string("").string(""), [&](Response& r) {
    if (r.name == "LIST" && r.data.size() >= 2 && r.data[1].isText()) separator_ = r.data[1].text;
  });
}

// INBOX, in any case, and names already under a known namespace prefix are returned unchanged.
// Other names get the personal prefix, and '/' becomes the separator when that is one character.
// With prefix "INBOX." and separator ".", "Work/Old" becomes "INBOX.Work.Old".
std::string Client::serverPath(std::string_view name) const {
  if (iequalsAscii(name, "INBOX")) return std::string(name);
  for (const auto& prefix : namespacePrefixes_)
    if (name.size() >= prefix.size() && iequalsAscii(name.substr(0, prefix.size()), prefix)) return std::string(name);
  std::string path = personalPrefix_;
  for (char c : name) {
    if (c == '/' && separator_.size() == 1) path += separator_;
    else path += c;
  }
  return path;
}

Task<std::uint32_t> Client::unseen(const std::string& path) {
  std::uint32_t count = 0;
  co_await run(Command("STATUS").mailbox(path).atom("(UNSEEN)"), [&](Response& r) {
    // STATUS data is the mailbox, then a list of name and value pairs; the UNSEEN pair gives the
    // count, and 0 stays if it is absent.
    if (r.name != "STATUS" || r.data.size() < 2) return;
    const auto& items = r.data[1].list();
    for (size_t i = 0; i + 1 < items.size(); i += 2)
      if (items[i].is("UNSEEN"))
        if (auto n = items[i + 1].number()) count = static_cast<std::uint32_t>(*n);
  });
  co_return count;
}

Task<std::vector<std::uint32_t>> Client::uidSearch(Command criteria) {
  std::vector<std::uint32_t> uids;
  co_await run(criteria, [&](Response& r) {
    if (r.name != "SEARCH") return;
    for (const auto& v : r.data)
      if (auto n = v.number(); n && *n > 0 && *n <= UINT32_MAX) uids.push_back(static_cast<std::uint32_t>(*n));
  });
  co_return uids;
}

Task<> Client::fetch(const std::string& set, const std::string& items, bool byUid,
                     const std::function<void(FetchData&&)>& onMessage) {
  co_await run(Command(byUid ? "UID FETCH" : "FETCH").atom(set).atom(items), [&](Response& r) {
    // Only FETCH replies whose first datum is a list reach onMessage, through readFetch.
    if (r.name == "FETCH" && !r.data.empty() && r.data[0].isList()) onMessage(readFetch(r));
  });
}

Task<> Client::uidStore(const std::string& uids, std::string_view operation, std::string_view flags) {
  co_await run(Command("UID STORE").atom(uids).atom(operation).atom(flags));
}

Task<std::map<std::uint32_t, std::uint32_t>> Client::uidMove(const std::string& uids, const std::string& target) {
  // Cleared first so a COPYUID from an earlier command is never mistaken for this one's.
  copyUid_.clear();
  if (hasCapability("MOVE")) {
    co_await run(Command("UID MOVE").atom(uids).mailbox(target));
  } else {
    co_await run(Command("UID COPY").atom(uids).mailbox(target));
    // Without MOVE, the copy is followed by flagging and expunging the originals.
    co_await uidDelete(uids);
  }
  // COPYUID <validity> <source set> <destination set>: the two sets pair up in order. An answer
  // that names UIDs not asked for, or pairs badly, is not used.
  std::map<std::uint32_t, std::uint32_t> moved;
  auto asked = readUidSet(uids, Limits::VALUES);
  if (copyUid_.size() < 3 || !copyUid_[1].isText() || !copyUid_[2].isText() || !asked) co_return moved;
  // Each set is read with at most as many values as were asked for.
  auto from = readUidSet(copyUid_[1].text, asked->size());
  auto to = readUidSet(copyUid_[2].text, asked->size());
  if (!from || !to || from->size() != to->size()) co_return moved;
  const std::set<std::uint32_t> askedSet(asked->begin(), asked->end());
  for (std::size_t i = 0; i < from->size(); ++i) {
    // A single source UID that was not asked for makes the whole answer unused.
    if (!askedSet.count((*from)[i])) co_return std::map<std::uint32_t, std::uint32_t>{};
    moved[(*from)[i]] = (*to)[i];
  }
  co_return moved;
}

Task<> Client::uidDelete(const std::string& uids) {
  co_await uidStore(uids, "+FLAGS.SILENT", "(\\Deleted)");
  // UID EXPUNGE removes only these messages.
  if (hasCapability("UIDPLUS")) {
    co_await run(Command("UID EXPUNGE").atom(uids));
    co_return;
  }
  // A plain EXPUNGE would also remove any other message flagged deleted, so it runs only when none
  // exists. Otherwise these stay flagged but present.
  auto others = co_await uidSearch(Command("UID SEARCH").atom("DELETED NOT UID").atom(uids));
  if (others.empty()) co_await run(Command("EXPUNGE"));
}

Task<> Client::create(const std::string& path) { co_await run(Command("CREATE").mailbox(path)); }

Task<std::optional<std::uint32_t>> Client::append(const std::string& path, std::string_view flags,
                                                  std::string_view message) {
  Command command("APPEND");
  command.mailbox(path);
  if (!flags.empty()) command.atom(flags);
  command.literal(message);
  Response r = co_await run(command);
  // APPENDUID's arguments are validity, then the new UID; the UID is returned only if it fits in
  // 32 bits.
  if (r.code == "APPENDUID" && r.codeArgs.size() >= 2)
    if (auto uid = r.codeArgs[1].number(); uid && *uid <= UINT32_MAX) co_return static_cast<std::uint32_t>(*uid);
  co_return std::nullopt;
}

Task<> Client::noop() { co_await run(Command("NOOP")); }

void Client::wake() {
  // The flag lets idle() see a wake that comes before its timer exists or before it starts
  // waiting.
  wakePending_ = true;
  if (idleWake_) idleWake_->cancel();
}

// Returns whether the selected mailbox grew.
Task<bool> Client::idle(std::chrono::milliseconds maxDuration) {
  // Growth announced during an earlier command (servers report it at the end of a FETCH) counts.
  if (grew_ || wakePending_) {
    bool grew = grew_;
    grew_ = wakePending_ = false;
    co_return grew;
  }
  // The timer ends the wait after maxDuration unless cancelled sooner. Clear resets idleWake_ and
  // idling_ on every exit, exceptions included.
  auto wake = std::make_shared<asio::steady_timer>(executor_, maxDuration);
  idleWake_ = wake;
  struct Clear {
    Client& c;
    ~Clear() { c.idleWake_.reset(); c.idling_ = false; }
  } clear{*this};

  // Without IDLE, it waits for the timer or a wake, then a NOOP collects whatever the server
  // reports.
  if (!hasCapability("IDLE")) {
    boost::system::error_code ec;
    if (!wakePending_) co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await noop();
    bool grew = grew_;
    grew_ = wakePending_ = false;
    co_return grew;
  }

  std::string tag = "A" + std::to_string(++tagCounter_);
  co_await send(tag + " IDLE\r\n");
  while (true) {
    Response r = co_await readResponse(timeouts_.socket);
    if (r.kind == Response::Kind::Continuation) break;
    if (r.kind == Response::Kind::Tagged && r.tag == tag)
      throw CommandError("le serveur IMAP a refusé IDLE : " + toValidUtf8(r.text), r.code, false);
    handleUntagged(r);
  }
  idling_ = true;
  // Ends the IDLE when the time is up, new mail arrived or wake() was called; a wake-up that came
  // before this starts waiting is seen in the flags.
  spawn(executor_, [](std::shared_ptr<Client> self, std::shared_ptr<asio::steady_timer> timer) -> Task<> {
    boost::system::error_code ec;
    if (!self->grew_ && !self->wakePending_)
      co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!self->idling_ || self->idleWake_ != timer) co_return;
    self->idling_ = false;
    try {
      co_await self->send("DONE\r\n");
    } catch (const std::exception&) {
      self->close();
    }
  }(shared_from_this(), wake));
  while (true) {
    // The tagged end can come up to maxDuration later, when DONE is sent, so the timeout covers
    // that too.
    Response r = co_await readResponse(maxDuration + timeouts_.socket);
    if (r.kind == Response::Kind::Untagged) {
      handleUntagged(r);
      continue;
    }
    if (r.kind != Response::Kind::Tagged || r.tag != tag) continue;
    if (r.status != "OK") throw CommandError("le serveur IMAP a refusé IDLE : " + toValidUtf8(r.text), r.code, false);
    break;
  }
  // If the IDLE ended while the task still waits, cancelling wakes it. By then Clear has reset
  // idleWake_, so it sends no DONE.
  wake->cancel();
  bool grew = grew_;
  grew_ = wakePending_ = false;
  co_return grew;
}

}  // namespace bm::mail::imap
