#pragma once
// An asynchronous IMAP client: one connection, commands one at a time, untagged EXISTS, EXPUNGE
// and FETCH followed during any command, IDLE, and a mailbox lock so operations sharing the
// connection never interleave their folder selections. Hold it in a shared_ptr.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/async.h"
#include "engine/mail/imap/fetch.h"
#include "engine/mail/imap/response.h"
#include "engine/mail/transport.h"

namespace bm::mail::imap {

// The server refused a command (NO or BAD).
struct CommandError : std::runtime_error {
  CommandError(std::string message, std::string code, bool authFailed)
      : std::runtime_error(std::move(message)), code(std::move(code)), authFailed(authFailed) {}
  std::string code;  // the response code, e.g. "AUTHENTICATIONFAILED", "TRYCREATE"
  bool authFailed;   // the login itself was refused
};

// The connection was found closed before a command was written: the command never reached the
// server and may run again on a fresh connection.
struct ConnectionGone : NetworkError {
  using NetworkError::NetworkError;
};

struct Server {
  std::string host;
  unsigned short port = 993;
  bool secure = true;  // TLS from the first byte; false: STARTTLS when offered
};

struct Mailbox {
  std::string path;  // UTF-8
  bool readOnly = true;
  std::uint32_t exists = 0;
  std::uint32_t uidValidity = 0;
  std::uint32_t uidNext = 0;  // 0 when the server did not say
};

struct ListEntry {
  std::string path;  // UTF-8, decoded from modified UTF-7
  std::string name;  // last element of the path
  std::vector<std::string> flags;
};

// A command being built: atoms, strings quoted or sent as literals when they cannot be quoted.
class Command {
 public:
  explicit Command(std::string_view verb) : verb_(verb), text_(verb) {}
  Command& atom(std::string_view text);
  Command& string(std::string_view text);
  Command& mailbox(std::string_view utf8Path);  // modified UTF-7 on the wire
  Command& literal(std::string_view bytes);

  struct Piece {
    std::string text;                    // sent before the literal
    std::optional<std::string> literal;  // absent for the last piece
  };
  std::vector<Piece> pieces() const;
  const std::string& verb() const { return verb_; }

 private:
  std::string verb_;
  std::string text_;
  std::vector<Piece> done_;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> create(Executor executor, Timeouts timeouts = {});
  ~Client();

  // Connects, reads the greeting, upgrades by STARTTLS when the connection is plain and the
  // server offers it, and logs in (LOGIN, or AUTHENTICATE PLAIN when LOGIN is disabled).
  Task<> connect(const Server& server, const std::string& user, const std::string& password);
  Task<> logout();
  void close();
  bool usable() const;
  bool hasCapability(std::string_view name) const;

  // Asks the server where personal folders live (NAMESPACE, else the LIST separator). Call once
  // after connect, before the connection is shared.
  Task<> learnNamespace();
  // The server's path for a folder name: a top-level name goes under the personal prefix, with
  // '/' as the server's separator; INBOX and names already inside a namespace stay as they are.
  std::string serverPath(std::string_view name) const;

  // Runs one command; untagged responses other than state updates go to `onData`.
  // Throws ConnectionGone, without writing anything, when the connection is already dead.
  Task<Response> run(const Command& command, const std::function<void(Response&)>& onData = {});

  // The mailbox lock: waits its turn, then opens `path` (EXAMINE or SELECT). Release it by
  // destroying the returned lease.
  class Lease {
   public:
    Lease() = default;
    explicit Lease(std::shared_ptr<Client> client) : client_(std::move(client)) {}
    Lease(Lease&& other) noexcept = default;
    ~Lease();
    const Mailbox& mailbox() const { return client_->mailbox_; }

   private:
    std::shared_ptr<Client> client_;
  };
  Task<Lease> lock(std::string path, bool readOnly);
  // The lock alone, for commands that need no selected folder (LIST, STATUS, APPEND).
  Task<Lease> exclusive();

  Task<Mailbox> select(const std::string& path, bool readOnly);
  const Mailbox& mailbox() const { return mailbox_; }

  Task<std::vector<ListEntry>> list();
  Task<std::uint32_t> unseen(const std::string& path);
  // UID SEARCH; `criteria` is filled in by the caller (strings through Command::string).
  Task<std::vector<std::uint32_t>> uidSearch(Command criteria);
  // FETCH by sequence numbers or (`byUid`) UIDs; each message goes to `onMessage` as it arrives.
  Task<> fetch(const std::string& set, const std::string& items, bool byUid,
               const std::function<void(FetchData&&)>& onMessage);
  Task<> uidStore(const std::string& uids, std::string_view operation, std::string_view flags);
  // UID MOVE, or COPY + \Deleted + expunge on servers without MOVE. Answers each moved UID's
  // UID in `target` as the server reports it (COPYUID, RFC 4315); empty when it does not.
  Task<std::map<std::uint32_t, std::uint32_t>> uidMove(const std::string& uids, const std::string& target);
  // \Deleted and expunged: only those UIDs where the server has UIDPLUS; without it, only when no
  // other mail of the folder is flagged \Deleted (a plain EXPUNGE would remove those too), else
  // the server removes ours later.
  Task<> uidDelete(const std::string& uids);
  Task<> create(const std::string& path);
  // The new message's UID when the server reports it (APPENDUID).
  Task<std::optional<std::uint32_t>> append(const std::string& path, std::string_view flags, std::string_view message);
  Task<> noop();

  // IDLE until new messages arrive in the selected mailbox, `maxDuration` passes, or wake() is
  // called. Returns whether the mailbox grew. Without IDLE support, sends NOOP and waits instead.
  Task<bool> idle(std::chrono::milliseconds maxDuration);
  void wake();

  // Called whenever the selected mailbox's message count grows.
  std::function<void(std::uint32_t exists)> onExists;

 private:
  explicit Client(Executor executor, Timeouts timeouts);
  Task<Response> readResponse(std::chrono::milliseconds timeout);
  Task<> send(std::string_view text);
  void handleUntagged(Response& r);
  void handleCode(const Response& r);
  Task<> authenticate(const std::string& user, const std::string& password);
  void releaseLock();

  Executor executor_;
  Timeouts timeouts_;
  Transport transport_;
  std::string buffer_;  // received bytes are [start_, end_)
  size_t start_ = 0;
  size_t end_ = 0;
  ResponseFramer framer_;
  std::set<std::string> capabilities_;  // upper case
  unsigned capabilityAnswers_ = 0;      // capability lists received so far
  std::string personalPrefix_;          // "INBOX." on servers that keep folders under the inbox
  std::string separator_;               // hierarchy separator of personal folders
  std::vector<std::string> namespacePrefixes_;
  unsigned tagCounter_ = 0;
  Mailbox mailbox_;
  std::vector<Value> copyUid_;  // the arguments of the last COPYUID code
  bool selected_ = false;
  bool bye_ = false;
  bool locked_ = false;
  std::deque<std::shared_ptr<asio::steady_timer>> waiters_;
  // IDLE
  bool idling_ = false;
  bool wakePending_ = false;
  bool grew_ = false;
  std::shared_ptr<asio::steady_timer> idleWake_;
};

}  // namespace bm::mail::imap
