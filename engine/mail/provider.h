#pragma once
// A running account's mailbox, whatever serves it (an IMAP server or the demo mailbox).
// Providers live in a shared_ptr: coroutines they start keep them alive until they end.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/accounts.h"
#include "engine/core/async.h"
#include "engine/core/settings.h"
#include "engine/core/worker.h"
#include "engine/mail/message.h"

namespace bm::mail {

// Receives each new mail once, on the loop. It must not block: the triage queues the record.
using MailHandler = std::function<void(MailRecord)>;
// Told, each time the inbox is opened, its UIDVALIDITY and the UID after which mail is handed
// over; `reset` when that is not the UID watching was asked to go on from (first start, or an
// inbox the server renumbered). Called on the loop, in order with the mail.
using InboxHandler = std::function<void(std::uint32_t uidValidity, std::uint32_t lastUid, bool reset)>;
// Receives problems no caller waits for (the mail service makes them its last error).
using Report = std::function<void(std::string)>;

class Provider {
 public:
  virtual ~Provider() = default;

  // "imap" or "demo".
  virtual std::string_view mode() const = 0;

  // Starts watching the inbox and returns; new mail above `fromUid` (0: none handled yet) goes
  // to `onMail`. `uidValidity` is the inbox's UIDVALIDITY when `fromUid` was recorded (0:
  // unknown). Connection failures are reported, never thrown.
  virtual Task<> watch(MailHandler onMail, std::uint32_t fromUid, std::uint32_t uidValidity = 0,
                       InboxHandler onInbox = nullptr) = 0;
  // Ends watching and closes every connection; failures are ignored.
  virtual Task<> stop() = 0;

  virtual Task<std::vector<FolderEntry>> folders() = 0;
  // Newest first.
  virtual Task<std::vector<MessageSummary>> list(std::string folder, ListOptions options) = 0;
  // Throws "Mail introuvable" for an unknown UID.
  virtual Task<FullMessage> get(std::string folder, std::uint32_t uid, bool markRead) = 0;
  // Throws "Pièce jointe introuvable" for an index out of range.
  virtual Task<Attachment> attachment(std::string folder, std::uint32_t uid, std::size_t index) = 0;
  // `flag` "seen" is \Seen, anything else \Flagged; `on` adds, otherwise removes.
  virtual Task<> setFlag(std::string folder, std::uint32_t uid, std::string flag, bool on) = 0;
  // The current UID of a referenced mail, or nothing.
  virtual Task<std::optional<std::uint32_t>> find(MessageRef ref) = 0;
  // To `target`, created if missing. UIDs are per folder: answers the mail's UID in `target`
  // when the server tells it.
  virtual Task<std::optional<std::uint32_t>> move(MessageRef ref, std::string target) = 0;
  // One mail's outcome in moveAll: `failure` empty when it moved, `uid` its UID in the target
  // when the server told it.
  struct Moved {
    std::exception_ptr failure;
    std::optional<std::uint32_t> uid;
  };
  // Several mails of one folder to `target`, in as few requests as the server allows. One entry
  // per reference, in order. Throws when none could be moved.
  virtual Task<std::vector<Moved>> moveAll(std::vector<MessageRef> refs, std::string target);
  // To the trash, or for good when already there.
  virtual Task<> remove(MessageRef ref) = 0;
  virtual Task<SendResult> send(OutgoingMail mail) = 0;
  virtual Task<DraftResult> saveDraft(OutgoingMail mail, std::optional<std::uint32_t> oldUid) = 0;
  virtual Task<> deleteDraft(std::uint32_t uid) = 0;
  virtual Task<std::size_t> countSender(std::string address) = 0;
  // `role` "trash" moves to the trash, anything else to spam.
  virtual Task<SenderMoveResult> moveSender(std::string address, std::string role) = 0;

  virtual ProviderStatus status() const = 0;
};

// The provider for an account: the demo mailbox for kind "demo", the IMAP provider otherwise,
// which reads mail on `worker`. Throws when no provider can be made for the account.
std::shared_ptr<Provider> createProvider(Executor executor, const core::Account& account, core::Settings& settings,
                                         core::Worker& worker, Report report);

// Opens an IMAP connection and logs in (time limits: 8 s to connect, 8 s for the greeting,
// 10 s of silence), then logs out. Nothing when the login succeeded, else the reason:
// "identifiants refusés" for a refused login, else the network error's code or message.
Task<std::optional<std::string>> tryImapLogin(core::ServerSettings server, std::string user, std::string password);
}  // namespace bm::mail
