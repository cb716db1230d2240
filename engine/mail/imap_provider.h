#pragma once
// The provider of a real mailbox: a watching connection that keeps the inbox open and hands new
// mail over once, a shared connection for every other operation, and SMTP for sending.
#include <chrono>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/worker.h"
#include "engine/mail/imap/client.h"
#include "engine/mail/provider.h"

namespace bm::mail {

// A folder's role from the server's flags, else from its name.
struct FolderRole {
  std::string role;
  bool special = false;
};
FolderRole roleOf(const std::string& path, const std::string& name, const std::vector<std::string>& flags);
// The folder list as folders() keeps it: \Noselect dropped, flagged roles trusted over names, sorted.
std::vector<FolderEntry> folderEntries(const std::vector<imap::ListEntry>& listed);
// The fallback poll's period for a pollMinutes setting (0 or none: 5 minutes; at least 1).
std::chrono::milliseconds pollInterval(double pollMinutes);

class ImapProvider : public Provider, public std::enable_shared_from_this<ImapProvider> {
 public:
  struct Delays {
    std::chrono::milliseconds sharedIdleClose = std::chrono::minutes(3);
    std::chrono::milliseconds retryAfterClose = std::chrono::seconds(30);
    std::chrono::milliseconds retryAfterFailure = std::chrono::seconds(60);
    // Servers end idle sessions after 30 minutes: IDLE is renewed before that.
    std::chrono::milliseconds idleRenewal = std::chrono::minutes(25);
  };
  static constexpr std::uint32_t FIRST_START_MAILS = 30;
  static constexpr const char* LOGIN_REFUSED = "Identifiants refusés (mot de passe ou mot de passe d'application incorrect)";

  // Mail is read (parsed) on `worker`, off the loop.
  ImapProvider(Executor executor, const core::Account& account, core::Settings& settings, core::Worker& worker,
               Report report);

  std::string_view mode() const override { return "imap"; }
  Task<> watch(MailHandler onMail, std::uint32_t fromUid, std::uint32_t uidValidity = 0,
               InboxHandler onInbox = nullptr) override;
  Task<> stop() override;
  Task<std::vector<FolderEntry>> folders() override;
  Task<std::vector<MessageSummary>> list(std::string folder, ListOptions options) override;
  Task<FullMessage> get(std::string folder, std::uint32_t uid, bool markRead) override;
  Task<Attachment> attachment(std::string folder, std::uint32_t uid, std::size_t index) override;
  Task<> setFlag(std::string folder, std::uint32_t uid, std::string flag, bool on) override;
  Task<std::optional<std::uint32_t>> find(MessageRef ref) override;
  Task<std::optional<std::uint32_t>> move(MessageRef ref, std::string target) override;
  Task<std::vector<Moved>> moveAll(std::vector<MessageRef> refs, std::string target) override;
  Task<> remove(MessageRef ref) override;
  Task<SendResult> send(OutgoingMail mail) override;
  Task<DraftResult> saveDraft(OutgoingMail mail, std::optional<std::uint32_t> oldUid) override;
  Task<> deleteDraft(std::uint32_t uid) override;
  Task<GroupSurvey> survey(MailGroup group) override;
  Task<GroupMove> moveGroup(MailGroup group, std::string role) override;
  Task<bool> wroteTo(std::string address) override;
  Task<std::size_t> sample(SampleRequest request, SampleFilter wanted, MailHandler onMail) override;
  ProviderStatus status() const override;

  // The highest UID handed over so far.
  std::uint32_t lastUid() const { return lastUid_; }
  // Shorter waits, for tests that watch reconnections happen.
  void setDelays(Delays delays) { delays_ = delays; }

 private:
  // Counts operations running on the shared connection, so the idle close never cuts one.
  struct Busy {
    explicit Busy(ImapProvider& p) : p(p) { ++p.busy_; }
    ~Busy() { --p.busy_; }
    ImapProvider& p;
  };

  Task<std::shared_ptr<imap::Client>> connection();
  Task<std::shared_ptr<imap::Client>> open();
  // Runs `body` on the shared connection (body(client) gives a Task). Connection failures become
  // the provider's error text; a request found unsent on a dead connection runs once more.
  template <typename Body>
  auto onShared(Body& body) -> decltype(body(std::shared_ptr<imap::Client>()));
  static Task<> closeWhenIdle(std::shared_ptr<ImapProvider> self, std::shared_ptr<imap::Client> client);
  // Lists the folders when not yet listed or stale (after a CREATE), under the connection's lock.
  Task<> loadFolders(imap::Client& client);
  // The account's override for a role, else the first listed folder of that role, else `fallback`.
  std::string pathOf(const std::string& role, const std::string& fallback) const;
  // The current UID of a mail in the selected folder: by Message-ID first, else its UID if it exists.
  Task<std::optional<std::uint32_t>> resolve(imap::Client& client, const MessageRef& ref);
  // Moves UIDs of the selected folder to `target` (a server path), creating it when missing.
  // Answers each one's UID in `target` that the server reported.
  Task<std::map<std::uint32_t, std::uint32_t>> moveUids(imap::Client& client, const std::vector<std::uint32_t>& uids,
                                                        const std::string& target);
  Task<std::string> fetchSource(imap::Client& client, std::uint32_t uid, bool* seen, bool* flagged);
  // The mails of `group` in the selected `folder`, checked one by one: servers match parts of headers.
  Task<std::vector<MessageSummary>> groupMembers(imap::Client& client, const std::string& folder, const MailGroup& group);

  static Task<> watchLoop(std::shared_ptr<ImapProvider> self);
  static Task<> pollLoop(std::shared_ptr<ImapProvider> self);
  Task<> startInbox(imap::Client& client);
  Task<> fetchNew(imap::Client& client);
  struct Reading;
  // Hands the readings over in order, each once read; one that failed as an unreadable mail.
  Task<> handOverRead(std::shared_ptr<std::deque<Reading>> readings, std::shared_ptr<asio::steady_timer> read);
  // Reported, and passed over for good.
  void skipUnreadable(std::uint32_t uid, const std::string& reason);
  Task<> pause(std::chrono::milliseconds delay);

  imap::Server imapServer() const;

  Executor executor_;
  core::Account account_;
  core::Settings& settings_;
  core::Worker& worker_;
  Report report_;
  bool stopped_ = false;
  Delays delays_;

  // Watching
  MailHandler onMail_;
  InboxHandler onInbox_;
  std::uint32_t lastUid_ = 0;
  std::uint32_t suspectUntil_ = 0;  // the last UID of a batch that failed
  std::uint32_t uidValidity_ = 0;
  bool connected_ = false;
  std::optional<std::string> error_;
  std::shared_ptr<imap::Client> watcher_;
  bool watcherIdle_ = false;
  asio::steady_timer retryTimer_;
  asio::steady_timer pollTimer_;

  // Shared connection
  std::shared_ptr<imap::Client> shared_;
  bool opening_ = false;
  std::exception_ptr openError_;
  std::vector<std::shared_ptr<asio::steady_timer>> openWaiters_;
  std::chrono::steady_clock::time_point lastUse_;
  asio::steady_timer idleCloseTimer_;
  int busy_ = 0;

  std::optional<std::vector<FolderEntry>> folders_;
  bool foldersStale_ = false;
};

}  // namespace bm::mail
