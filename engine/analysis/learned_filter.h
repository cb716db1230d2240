#pragma once
// The learned filter: how often each token of the user's own mail appeared in spam and in
// legitimate mail, and a verdict on a new mail from its tokens. Tokens are the words of the sender,
// subject and body (each two body words in a row too, words in capitals as written, Chinese and
// Japanese two characters at a time), and what the best Bayesian filters read besides: the header
// block (which fields, the mailing software, charsets, relays, the Message-ID's shape, where
// replies go), how the mail is made (each part's type, charset, transfer encoding and file
// extension), the look of the HTML (tags, colours, fonts, images), links (host, the domains above
// it, path pieces), the shape of numbers and prices, and the alphabets the text is written in.
// Each word's spam probability is Robinson's estimate (pulled towards 0.5 while the word is rare);
// the strongest words of a mail are combined by Fisher's chi-square method, which stays near 0.5
// when the evidence disagrees, so only a mail whose words all point one way scores near 0 or 1.
// Tokens of one family that go together (a list's header fields, the parts of a mail, the items of
// the HTML's look) count as a few clues only.
//
// Words are kept as 64-bit hashes: the model holds no readable text of anyone's mail. It only
// answers the spam question; the triage decides what to do with the answer.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/analysis/message.h"

namespace bm::analysis {

enum class MailKind : std::uint8_t { spam = 1, legit = 2 };

// The model as a store keeps it.
struct FilterImage {
  struct Token {
    std::uint64_t hash = 0;
    std::uint32_t spam = 0;  // spam mails holding the token
    std::uint32_t legit = 0;
    std::uint16_t day = 0;  // last taught, in days since 1970 (what pruning drops first)
  };
  struct Taught {
    std::uint64_t fingerprint = 0;
    MailKind kind = MailKind::spam;
    bool decided = false;  // by the user's decision, which what folders hold never overrules
  };
  std::uint32_t spamMails = 0;
  std::uint32_t legitMails = 0;
  std::vector<Token> tokens;
  std::vector<Taught> taught;  // oldest first
};

struct FilterJudgement {
  double score = 0.5;              // 0: clearly legitimate, 1: clearly spam
  std::vector<std::string> clues;  // the words that weighed most towards spam, strongest first
};

// The same mail, wherever it is read from (a folder, a triage record): its Message-ID when it has
// one, else its sender, subject and date.
std::uint64_t fingerprintOf(std::string_view messageId, std::string_view from, std::string_view subject,
                            std::string_view date);

class LearnedFilter {
 public:
  // Beyond this many words the rarest and stalest are dropped: the model stays a few megabytes.
  static constexpr std::size_t MAX_TOKENS = 150'000;
  // Mails remembered as taught, so a mail seen again is not counted twice and one taught the
  // other way round is moved over.
  static constexpr std::size_t MAX_TAUGHT = 50'000;
  // A mail counts at most this many distinct tokens, header block first: a long mail does not
  // outweigh many short ones, and scoring time has a bound.
  static constexpr std::size_t MAX_MAIL_TOKENS = 3000;
  // The strongest words of a mail that are combined (as the best filters do).
  static constexpr std::size_t MAX_CLUES = 150;
  static constexpr std::size_t SHOWN_CLUES = 3;
  // Scores it is sure of: spam at or above SURE_SPAM, legitimate at or below CLEARLY_LEGIT.
  // SpamBayes calls spam from 0.90. In the benchmark's cross-validation on its training half no
  // legitimate mail reached 0.85 when taught mail of the same months, or all the older mail;
  // taught one quarter and scored on the other, the mail of lists whose spam alone had been
  // taught reached 1, and twice as much of it 0.9 as 0.95.
  static constexpr double SURE_SPAM = 0.95;
  static constexpr double CLEARLY_LEGIT = 0.05;

  // What tokens the filter makes of a mail. A model counted with other tokens is not read: the
  // learner reads the folders again. The image holds it as one more token.
  static constexpr std::uint32_t TOKENIZER = 4;

  LearnedFilter();
  // Empty when the image is not `readable`.
  explicit LearnedFilter(const FilterImage& image);
  static bool readable(const FilterImage& image);

  // Teaches one mail as `kind`, `decided` when the user said so. A mail already taught so changes
  // nothing (false); one taught as the other kind is moved over, unless the user decided it and
  // this is not a decision.
  bool teach(const MessageView& mail, std::uint64_t fingerprint, MailKind kind, bool decided = false);
  std::optional<FilterImage::Taught> taught(std::uint64_t fingerprint) const;
  FilterJudgement judge(const MessageView& mail) const;

  std::uint32_t spamMails() const { return spamMails_; }
  std::uint32_t legitMails() const { return legitMails_; }
  std::size_t tokenCount() const { return size_; }
  FilterImage image() const;
  void clear();

 private:
  struct Slot {
    std::uint64_t hash = 0;  // 0: empty
    std::uint32_t spam = 0;
    std::uint32_t legit = 0;
  };
  static constexpr std::size_t NONE = static_cast<std::size_t>(-1);
  // The slot holding `hash`, or NONE.
  std::size_t find(std::uint64_t hash) const;
  Slot& insert(std::uint64_t hash);
  void grow();
  void count(const MessageView& mail, MailKind kind, int step);
  void prune();

  std::vector<Slot> slots_;
  std::vector<std::uint16_t> days_;  // beside slots_, read only when pruning
  std::size_t size_ = 0;
  std::uint32_t spamMails_ = 0;
  std::uint32_t legitMails_ = 0;
  struct Known {
    MailKind kind;
    bool decided;
  };
  std::unordered_map<std::uint64_t, Known> taught_;
  std::deque<std::uint64_t> taughtOrder_;
};

}  // namespace bm::analysis
