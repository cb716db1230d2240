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
#include "engine/mail/mail_group.h"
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

// What the learned filter reads of an account: the newest mails of some folders, each from the
// start of its source, so a pass over thousands of mails costs a bounded amount.
struct SampleRequest {
  std::vector<std::string> folders;  // paths as folders() lists them, or names at the top of the account
  std::size_t limit = 0;             // the newest this many, all folders together
  std::size_t maxBytes = 0;          // read of each mail's source
  // Only mail that arrived before this time (milliseconds since 1970) or was answered; 0: all.
  std::int64_t keptBefore = 0;
};
// Asked of each of the newest mails before its source is read (`answered`: the user replied to
// it); false passes it over.
using SampleFilter = std::function<bool(const MessageSummary&, bool answered)>;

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
  // The mails of `group` in the folder that holds all mail (else the inbox).
  virtual Task<GroupSurvey> survey(MailGroup group) = 0;
  // Moves them: `role` "trash" to the trash, anything else to spam.
  virtual Task<GroupMove> moveGroup(MailGroup group, std::string role) = 0;
  // Whether the account's sent mail holds a mail to `address` (To, Cc or Bcc).
  virtual Task<bool> wroteTo(std::string address) = 0;
  // Hands the wanted mails of a sample to `onMail` and answers how many; a folder that does not
  // exist holds none. Seen flags are left alone.
  virtual Task<std::size_t> sample(SampleRequest request, SampleFilter wanted, MailHandler onMail) = 0;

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
