/*
 * Keeps the demo mailbox in memory. The constructor builds the sample mails with dates counted
 * back from now, and watch copies them into INBOX and hands them to the triage one by one in the
 * background. Every other method reads or changes boxes_, a map from folder path to a vector of
 * mails. Sample uids run from 1 to 8, while moved, sent and draft mails take uids from nextUid_,
 * which starts at 100, so the two ranges never collide.
 */
#include "engine/mail/demo_provider.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "common/text.h"
#include "common/time.h"
#include "engine/mail/addresses.h"

namespace bm::mail {

namespace {

// One hour in milliseconds, used to date the samples.
constexpr std::int64_t HOUR_MS = 3'600'000;

// One sample mail. Its age is subtracted from the construction time to give its date, and bulk and
// listUnsubscribe go on to group matching.
struct Sample {
  const char* fromAddress;
  const char* fromName;
  const char* subject;
  const char* text;
  int ageHours;
  const char* authResults;
  bool bulk;
  const char* listUnsubscribe;
};

// Eight samples. Their order gives uids 1 to 8 in the constructor.
const Sample SAMPLES[] = {
    {"confirmation-commande@amazon.fr", "Amazon.fr", "Confirmation de commande Amazon.fr n° 302-1234567-7654321",
     "Bonjour,\n\nMerci pour votre commande sur Amazon.fr.\n\nArticle : Exemple article A\nArticle : Exemple article B\n\n"
     "Livraison prévue : jeudi 2 octobre\nTotal de la commande : 84,90 €\n\nÀ bientôt sur Amazon.fr",
     70, "spf=pass dkim=pass dmarc=pass", false, ""},
    {"suivi-expedition@amazon.fr", "Amazon.fr", "Votre commande 302-1234567-7654321 a été expédiée",
     "Bonjour,\n\nBonne nouvelle : votre colis a été expédié.\n\nNuméro de suivi : 6A12345678901\n"
     "Transporteur : Colissimo\nLivraison prévue : jeudi 2 octobre\n\nAmazon.fr",
     40, "spf=pass dkim=pass", false, ""},
    {"suivi-expedition@amazon.fr", "Amazon.fr", "Votre colis est en cours de livraison",
     "Commande 302-1234567-7654321.\nVotre colis sera livré aujourd'hui.", 6, "spf=pass dkim=pass", false, ""},
    {"no-reply@lws-support-clients.example", "LWS Service Client", "URGENT : votre hébergement LWS sera suspendu sous 24h",
     "Cher client LWS,\n\nVotre facture d'hébergement est impayée.\n\n"
     "Action requise : vérifiez votre compte sur https://lws-connexion-client.example/login pour éviter la suspension.\n\n"
     "Le service client LWS",
     5, "spf=fail dkim=none", false, ""},
    {"claire.martin@client-exemple.example", "Claire Martin (exemple)", "Devis pour la réparation d'une carte électronique",
     "Bonjour,\n\nLa carte de commande de notre portail ne répond plus depuis hier. Pourriez-vous m'envoyer un devis "
     "pour sa réparation ?\n\nMerci d'avance,\nClaire Martin",
     30, "", false, ""},
    {"promo@seo-boost.example", "SEO Boost", "Gagnez du trafic : offre exclusive référencement",
     "Félicitations ! Notre offre exclusive de référencement SEO vous garantit la première page. Désabonnez-vous ici.",
     20, "", true, "<mailto:desabonnement@seo-boost.example>, <https://seo-boost.example/desabonnement>"},
    {"facturation@fournisseur-inconnu.example", "Compta Fournisseur", "Votre relevé",
     "Bonjour, veuillez trouver ci-joint votre relevé mensuel.", 3, "", false, ""},
    {"no-reply@lws.fr", "LWS", "Votre facture LWS est disponible",
     "Bonjour, votre facture LWS de septembre est disponible dans votre espace client.", 10, "spf=pass dkim=pass",
     false, ""},
};

struct BoxInfo {
  const char* path;
  const char* name;
  const char* role;
};
// The folders that folders() reports, in this order, whether or not boxes_ holds them yet.
constexpr BoxInfo BOXES[] = {{"INBOX", "Boîte de réception", "inbox"},
                         {"Sent", "Envoyés", "sent"},
                         {"Drafts", "Brouillons", "drafts"},
                         {"Trash", "Corbeille", "trash"}};

// An empty subject gets a placeholder text. The recipient is a single person with an empty name.
MessageSummary summaryOf(const DemoProvider::Mail& m, const std::string& folder) {
  return {m.uid,          folder, m.messageId, m.subject.empty() ? "(sans objet)" : m.subject, m.from,
          {{"", m.to}},   m.date, m.seen,      m.flagged,                                      false};
}

}  // namespace

// Uids start at 1 in sample order. The date is now minus ageHours hours: an ageHours of 70 gives a
// date 252,000,000 ms before construction. The samples stay out of boxes_ until watch is called.
DemoProvider::DemoProvider(Executor executor, const core::Account& account)
    : executor_(std::move(executor)), owner_{account.label, account.address} {
  std::int64_t now = nowMs();
  std::uint32_t uid = 1;
  for (const auto& s : SAMPLES) {
    Mail m;
    m.uid = uid;
    m.messageId = "<demo-" + std::to_string(uid) + "@demo>";
    m.from = {s.fromName, s.fromAddress};
    m.to = account.address;
    m.subject = s.subject;
    m.text = s.text;
    m.date = isoUtc(now - s.ageHours * HOUR_MS);
    m.authResults = s.authResults;
    m.bulk = s.bulk;
    m.listUnsubscribe = s.listUnsubscribe;
    samples_.push_back(std::move(m));
    ++uid;
  }
}

// The text is clipped to MailRecord::MAX_TEXT_CHARS. The seen and flagged states are not carried
// over.
MailRecord DemoProvider::recordOf(const Mail& m) {
  MailRecord r;
  r.uid = m.uid;
  r.messageId = m.messageId;
  r.from = m.from;
  r.to = m.to;
  r.subject = m.subject;
  r.text = clipChars(m.text, MailRecord::MAX_TEXT_CHARS);
  r.date = m.date;
  r.bulk = m.bulk;
  r.authResults = m.authResults;
  return r;
}

// Each call resets INBOX to the original samples, dropping earlier changes made to it. fromUid,
// uidValidity and onInbox are not used. The handover runs in a spawned coroutine that holds a
// shared_ptr, so the provider must be owned by one and stays alive until the handover ends. watch
// itself returns at once.
Task<> DemoProvider::watch(MailHandler onMail, std::uint32_t, std::uint32_t, InboxHandler) {
  boxes_["INBOX"] = samples_;
  spawn(executor_, [](std::shared_ptr<DemoProvider> self, MailHandler onMail) -> Task<> {
    co_await self->handOver(std::move(onMail), self->samples_);
  }(shared_from_this(), std::move(onMail)));
  co_return;
}

// The mails are taken by value, so changes to the boxes during the handover do not affect it. The
// first mail goes at once and each later one after 150 ms, so the eight samples take about 1,050
// ms. stopped_ is checked after each wait.
Task<> DemoProvider::handOver(MailHandler onMail, std::vector<Mail> mails) {
  for (std::size_t i = 0; i < mails.size(); ++i) {
    if (i > 0) co_await sleepFor(HAND_OVER_INTERVAL);
    // A stopped account hands nothing more to the triage.
    if (stopped_) co_return;
    onMail(recordOf(mails[i]));
  }
}

Task<> DemoProvider::stop() {
  stopped_ = true;
  co_return;
}

// A folder not yet in boxes_ reports 0 unseen.
Task<std::vector<FolderEntry>> DemoProvider::folders() {
  std::vector<FolderEntry> out;
  for (const auto& b : BOXES) {
    auto it = boxes_.find(b.path);
    std::int64_t unseen = 0;
    if (it != boxes_.end())
      unseen = std::count_if(it->second.begin(), it->second.end(), [](const Mail& m) { return !m.seen; });
    out.push_back({b.path, b.name, b.role, false, unseen});
  }
  co_return out;
}

// The search is case-insensitive over the subject, sender address and text joined with spaces.
// Results are sorted newest first by comparing date strings, and the stable sort keeps box order
// for equal dates. An offset past the end, or a limit of 0, gives an empty list.
Task<std::vector<MessageSummary>> DemoProvider::list(std::string folder, ListOptions options) {
  std::vector<const Mail*> hits;
  std::string q = toLower(options.q);
  if (auto it = boxes_.find(folder); it != boxes_.end())
    for (const auto& m : it->second)
      if (q.empty() || toLower(m.subject + " " + m.from.address + " " + m.text).find(q) != std::string::npos)
        hits.push_back(&m);
  std::stable_sort(hits.begin(), hits.end(), [](const Mail* a, const Mail* b) { return a->date > b->date; });
  std::vector<MessageSummary> out;
  for (std::size_t i = options.offset; i < hits.size() && out.size() < options.limit; ++i)
    out.push_back(summaryOf(*hits[i], folder));
  co_return out;
}

// A folder named twice is read once. A keptBefore of 0 means no cutoff, and with a cutoff a date
// that fails to parse drops the mail. The list is cut to the limit before the filter runs, so
// fewer than limit mails may be handed over. All records are collected before onMail is called,
// and the count returned is the number handed over.
Task<std::size_t> DemoProvider::sample(SampleRequest request, SampleFilter wanted, MailHandler onMail) {
  std::vector<std::pair<const Mail*, std::string>> hits;
  std::set<std::string> seen;
  for (const auto& folder : request.folders) {
    auto it = boxes_.find(folder);
    if (it == boxes_.end() || !seen.insert(folder).second) continue;
    for (const auto& m : it->second) {
      auto at = parseIso(m.date);
      if (request.keptBefore == 0 || (at && *at < request.keptBefore)) hits.emplace_back(&m, folder);
    }
  }
  std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.first->date > b.first->date; });
  if (hits.size() > request.limit) hits.resize(request.limit);
  std::vector<MailRecord> records;
  for (const auto& [mail, folder] : hits)
    if (!wanted || wanted(summaryOf(*mail, folder), false)) records.push_back(recordOf(*mail));
  for (auto& r : records) onMail(std::move(r));
  co_return records.size();
}

// The pointer goes into the box's vector, so any insertion or removal in that box invalidates it.
DemoProvider::Mail* DemoProvider::mailAt(const std::string& folder, std::uint32_t uid) {
  auto it = boxes_.find(folder);
  if (it == boxes_.end()) return nullptr;
  auto m = std::find_if(it->second.begin(), it->second.end(), [&](const Mail& x) { return x.uid == uid; });
  return m == it->second.end() ? nullptr : &*m;
}

// Throws when the folder or uid is unknown. Only markRead changes the stored seen state.
Task<FullMessage> DemoProvider::get(std::string folder, std::uint32_t uid, bool markRead) {
  Mail* m = mailAt(folder, uid);
  if (!m) throw std::runtime_error("Mail introuvable");
  if (markRead) m->seen = true;
  FullMessage f;
  f.uid = m->uid;
  f.folder = folder;
  f.messageId = m->messageId;
  f.subject = m->subject.empty() ? "(sans objet)" : m->subject;
  f.from = m->from;
  f.to = {{"", m->to}};
  f.date = m->date;
  f.seen = true;
  f.flagged = m->flagged;
  f.text = m->text;
  f.authResults = m->authResults;
  f.listUnsubscribe = m->listUnsubscribe;
  co_return f;
}

Task<Attachment> DemoProvider::attachment(std::string, std::uint32_t, std::size_t) {
  throw std::runtime_error("Pas de pièce jointe en démo");
  co_return Attachment{};
}

Task<> DemoProvider::setFlag(std::string folder, std::uint32_t uid, std::string flag, bool on) {
  // A flag of "seen" sets seen, and any other string sets flagged. An unknown mail is ignored.
  if (Mail* m = mailAt(folder, uid)) (flag == "seen" ? m->seen : m->flagged) = on;
  co_return;
}

// When the Message-ID is absent or finds no mail, the lookup falls back to the uid. A uid of 0
// never matches.
DemoProvider::Box::iterator DemoProvider::findIn(Box& box, const MessageRef& ref) {
  // By Message-ID first, as the IMAP provider looks: a UID names a mail only in its own folder.
  if (ref.messageId && !ref.messageId->empty())
    if (auto m = std::find_if(box.begin(), box.end(), [&](const Mail& x) { return x.messageId == *ref.messageId; });
        m != box.end())
      return m;
  return std::find_if(box.begin(), box.end(), [&](const Mail& m) { return ref.uid != 0 && m.uid == ref.uid; });
}

Task<std::optional<std::uint32_t>> DemoProvider::find(MessageRef ref) {
  auto it = boxes_.find(ref.folder);
  if (it == boxes_.end()) co_return std::nullopt;
  auto m = findIn(it->second, ref);
  co_return m == it->second.end() ? std::nullopt : std::optional<std::uint32_t>(m->uid);
}

// The mail is removed from its box and appended to the target with a fresh uid from nextUid_,
// which is returned. The target box is created if absent. A target equal to the source folder puts
// the mail at the end under its new uid.
Task<std::optional<std::uint32_t>> DemoProvider::move(MessageRef ref, std::string target) {
  auto it = boxes_.find(ref.folder);
  if (it == boxes_.end()) co_return std::nullopt;
  auto m = findIn(it->second, ref);
  if (m == it->second.end()) co_return std::nullopt;
  Mail mail = std::move(*m);
  it->second.erase(m);
  mail.uid = nextUid_++;
  const std::uint32_t uid = mail.uid;
  boxes_[target].push_back(std::move(mail));
  co_return uid;
}

// The new uid is discarded. An unknown folder or mail does nothing.
Task<> DemoProvider::remove(MessageRef ref) { co_await move(std::move(ref), "Trash"); }

// The Message-ID is built from the kind and the new uid, giving "<sent-100@demo>" for the first
// own mail. Own mails are marked seen.
DemoProvider::Mail DemoProvider::ownMail(const OutgoingMail& mail, std::string_view kind) {
  Mail m;
  m.uid = nextUid_++;
  m.messageId = "<" + std::string(kind) + "-" + std::to_string(m.uid) + "@demo>";
  m.from = owner_;
  m.to = mail.to;
  m.subject = mail.subject;
  m.text = mail.text;
  m.date = isoNow();
  m.seen = true;
  return m;
}

// The mail is only stored in Sent, and the result always reports success.
Task<SendResult> DemoProvider::send(OutgoingMail mail) {
  boxes_["Sent"].push_back(ownMail(mail, "sent"));
  co_return SendResult{"", true};
}

// The old draft is deleted first, so each save gives the draft a new uid.
Task<DraftResult> DemoProvider::saveDraft(OutgoingMail mail, std::optional<std::uint32_t> oldUid) {
  if (oldUid) co_await deleteDraft(*oldUid);
  Mail m = ownMail(mail, "draft");
  std::uint32_t uid = m.uid;
  boxes_["Drafts"].push_back(std::move(m));
  co_return DraftResult{uid};
}

Task<> DemoProvider::deleteDraft(std::uint32_t uid) {
  auto& drafts = boxes_["Drafts"];
  std::erase_if(drafts, [&](const Mail& m) { return m.uid == uid; });
  co_return;
}

namespace {
// Where a group's mails are looked for: everywhere but the trash and spam.
bool searched(const std::string& path) { return path != "Trash" && path != "Spam"; }
}  // namespace

// Every box except Trash and Spam is searched, including Sent and Drafts.
Task<GroupSurvey> DemoProvider::survey(MailGroup group) {
  std::vector<MessageSummary> members;
  for (const auto& [path, box] : boxes_)
    if (searched(path))
      for (const auto& m : box)
        if (group.holds(m.from.address, m.messageId, "", m.listUnsubscribe)) members.push_back(summaryOf(m, path));
  co_return surveyOf(std::move(members));
}

// A role of "trash" targets Trash, and any other role targets Spam. Moved mails keep their uids,
// unlike move(). Because the target is never a searched box, moved mails are not scanned again.
// When no mail matches, target stays unset.
Task<GroupMove> DemoProvider::moveGroup(MailGroup group, std::string role) {
  std::string target = role == "trash" ? "Trash" : "Spam";
  GroupMove moved;
  std::vector<Mail> moving;
  for (auto& [path, box] : boxes_) {
    if (!searched(path)) continue;
    for (auto it = box.begin(); it != box.end();) {
      if (group.holds(it->from.address, it->messageId, "", it->listUnsubscribe)) {
        moved.messageIds.push_back(it->messageId);
        moving.push_back(std::move(*it));
        it = box.erase(it);
      } else {
        ++it;
      }
    }
  }
  moved.count = moving.size();
  if (moving.empty()) co_return moved;
  moved.target = target;
  auto& into = boxes_[target];
  for (auto& m : moving) into.push_back(std::move(m));
  co_return moved;
}

// The address is trimmed and lowered, and bareAddresses lowers each address it finds in a To
// field, so the match ignores case.
Task<bool> DemoProvider::wroteTo(std::string address) {
  address = toLower(trim(address));
  for (const auto& m : boxes_["Sent"]) {
    auto to = bareAddresses(m.to);
    if (std::find(to.begin(), to.end(), address) != to.end()) co_return true;
  }
  co_return false;
}

// Reports the provider as up in demo mode, with no error.
ProviderStatus DemoProvider::status() const { return {true, "demo", std::nullopt}; }

}  // namespace bm::mail
