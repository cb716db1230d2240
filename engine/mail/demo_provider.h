/*
 * Declares the in-memory demo Provider, whose mails live in boxes_ keyed by folder path. samples_
 * keeps the original mails, which watch copies into INBOX and hands over one every
 * HAND_OVER_INTERVAL. Mails that are moved, sent or drafted take uids from nextUid_. Message
 * lookups go through findIn (Message-ID, then uid) and mailAt (uid within one folder). stopped_
 * ends the handover, and the class must be owned by a shared_ptr because watch calls
 * shared_from_this.
 */
#pragma once
// The demo account's mailbox: eight sample mails in memory, so everything can be tried without
// a real mailbox. Nothing ever leaves the machine.
#include <map>
#include <memory>
#include <vector>

#include "engine/mail/provider.h"

namespace bm::mail {

class DemoProvider : public Provider, public std::enable_shared_from_this<DemoProvider> {
 public:
  // The wait between two mails handed to the triage, so eight samples take about 1,050 ms.
  static constexpr std::chrono::milliseconds HAND_OVER_INTERVAL{150};

  DemoProvider(Executor executor, const core::Account& account);

  std::string_view mode() const override { return "demo"; }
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
  Task<> remove(MessageRef ref) override;
  Task<SendResult> send(OutgoingMail mail) override;
  Task<DraftResult> saveDraft(OutgoingMail mail, std::optional<std::uint32_t> oldUid) override;
  Task<> deleteDraft(std::uint32_t uid) override;
  Task<GroupSurvey> survey(MailGroup group) override;
  Task<GroupMove> moveGroup(MailGroup group, std::string role) override;
  Task<bool> wroteTo(std::string address) override;
  Task<std::size_t> sample(SampleRequest request, SampleFilter wanted, MailHandler onMail) override;
  ProviderStatus status() const override;

  // A stored mail. `to` is raw text from which wroteTo extracts addresses, and `date` is an ISO
  // string that list and sample compare as text.
  struct Mail {
    std::uint32_t uid = 0;
    std::string messageId;
    Person from;
    std::string to;
    std::string subject;
    std::string text;
    std::string date;
    std::string authResults;
    bool bulk = false;
    std::string listUnsubscribe;
    bool seen = false;
    bool flagged = false;
  };

 private:
  using Box = std::vector<Mail>;
  // Returns box.end() when neither the Message-ID nor the uid matches.
  Box::iterator findIn(Box& box, const MessageRef& ref);
  Mail* mailAt(const std::string& folder, std::uint32_t uid);
  static MailRecord recordOf(const Mail& mail);
  // A mail of the account's own (sent or draft), with the next uid.
  Mail ownMail(const OutgoingMail& mail, std::string_view kind);
  Task<> handOver(MailHandler onMail, std::vector<Mail> mails);

  Executor executor_;
  Person owner_;
  // Rebuilt only by the constructor, and copied into INBOX on each watch.
  std::vector<Mail> samples_;
  // The std::less<> comparator lets find take other string types without building a std::string.
  std::map<std::string, Box, std::less<>> boxes_;
  // Starts above the eight sample uids, so new uids never reuse one of theirs.
  std::uint32_t nextUid_ = 100;
  // Set by stop and checked between handovers. Nothing clears it.
  bool stopped_ = false;
};

}  // namespace bm::mail
