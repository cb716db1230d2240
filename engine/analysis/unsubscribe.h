#pragma once
// Unsubscribing from mailing lists: the means a message offers, and one attempt that tries
// them in order: the list's one-click request, a mail to the list's address, then a walk through
// the list's unsubscribe pages in which Claude picks among the links and forms actually present.
// Every web request goes through the public-address guard; the mail and the pages are hostile.
// The mail goes out from the user's own account, so only the one the user saw and allowed is
// sent; and an attempt has a time limit and can be cancelled, since a hostile list can make
// every page slow.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "engine/core/async.h"
#include "engine/mail/message.h"
#include "engine/net/address_guard.h"

namespace bm::analysis {

struct UnsubscribeMeans {
  std::optional<std::string> oneClick;  // the URL for the one-click request, when allowed
  std::vector<std::string> httpUrls;    // web entries of List-Unsubscribe
  std::vector<std::string> mailtos;     // mailto entries of List-Unsubscribe
  std::vector<std::string> bodyLinks;   // unsubscribe links of the body, at most MAX_BODY_LINKS

  static constexpr std::size_t MAX_BODY_LINKS = 5;
};

// Words that mark an unsubscribe link.
extern const char* const UNSUB_WORDS;

UnsubscribeMeans collect(const mail::FullMessage& msg);

// What Claude is shown of a web page.
struct PageLink {
  std::string text;  // trimmed, at most MAX_LINK_TEXT characters
  std::string href;  // absolute http(s)
};
struct FormField {
  std::string name;
  std::string type;  // lower case; "select" and "textarea" for those elements
  std::string value;
  bool checked = false;
};
struct PageForm {
  std::string action;  // absolute
  std::string method;  // upper case, "GET" when missing
  std::vector<FormField> fields;
  std::vector<std::string> buttons;  // at most MAX_BUTTONS, no repeats
};
struct PageSummary {
  std::string text;  // visible text, white space collapsed, at most MAX_TEXT_CHARS characters
  std::vector<PageLink> links;
  std::vector<PageForm> forms;

  static constexpr std::size_t MAX_TEXT_CHARS = 2500, MAX_LINKS = 40, MAX_LINK_TEXT = 80, MAX_FORMS = 6,
                               MAX_BUTTONS = 5;
};

PageSummary parsePage(std::string_view html, std::string_view baseUrl);
// The French prompt for one step (1 to MAX_STEPS) of a page walk; the page stays inside a fence.
std::string buildPrompt(const PageSummary& page, int step);

constexpr int MAX_STEPS = 4;              // pages read per web address
constexpr int MAX_WEB_ADDRESSES = 3;      // web addresses tried per attempt
constexpr std::size_t MAX_FIELD_CHARS = 200;  // of a value Claude puts into a form
extern const char* const UA;
// The limits of every web request of an attempt: 15 s each, 4 redirects, 800,000 bytes kept.
net::WebLimits unsubscribeLimits();

// The mail to a list's address: only the address, the subject and the body a mailto URL may give.
struct UnsubscribeMail {
  std::string to;
  std::string subject;
  std::string text;
  std::vector<std::string> ignored;  // names of the other fields of the URL (to, cc, bcc...)
};
// Throws "Adresse de désinscription invalide" unless the URL names exactly one address.
UnsubscribeMail parseMailto(std::string_view url);

struct UnsubscribeResult {
  bool ok = false;
  std::string method;  // "un clic", "mail", "page web" or "aucune"
  std::string detail;
  std::vector<std::string> log;
};
json::object toJson(const UnsubscribeResult& result);

struct UnsubscribeDeps {
  std::function<Task<>(UnsubscribeMail)> sendMail;  // from the message's account
  std::function<Task<std::string>(std::string)> ask;  // Claude's answer to a prompt
  // The mail the user was shown and allowed to go out; any other is not sent.
  std::optional<UnsubscribeMail> allowedMail;
  net::WebLimits limits = unsubscribeLimits();
};

// Never fails: every failed step is written into the result's log.
Task<UnsubscribeResult> unsubscribe(const mail::FullMessage& msg, UnsubscribeDeps deps);

// With moving the list's mail after it, the user has an answer within two minutes.
constexpr std::chrono::seconds ATTEMPT_LIMIT{100};

// One attempt that ends by its time limit at the latest, or as soon as it is cancelled. What it
// was doing then is cut off, and it sends nothing more; the answer holds its log so far.
class UnsubscribeAttempt {
 public:
  UnsubscribeAttempt(Executor executor, std::chrono::milliseconds limit = ATTEMPT_LIMIT);
  Task<UnsubscribeResult> run(mail::FullMessage msg, UnsubscribeDeps deps);
  // Ends a running attempt; one that already ended is left as it is.
  void cancel();
  bool cancelled() const;

  struct Shared;

 private:
  Executor executor_;
  std::chrono::milliseconds limit_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace bm::analysis
