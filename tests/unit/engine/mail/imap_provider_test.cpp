// Folder roles and the poll period of the IMAP provider.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/mail/imap_provider.h"

namespace bm::mail {
namespace {

// Builds a LIST entry from a path, a display name and its flags.
imap::ListEntry entry(std::string path, std::string name, std::vector<std::string> flags = {}) {
  return {std::move(path), std::move(name), std::move(flags)};
}

// A special-use flag such as \Sent or \All sets the role and marks it special. Without a flag, the
// name decides the role in French or English and special stays false. INBOX matches in any case
// and also as a prefix of "INBOX.Sent Items".
TEST(FolderRoles, FromFlagsThenNames) {
  struct Case {
    imap::ListEntry folder;
    std::string role;
    bool special;
  } cases[] = {
      {entry("INBOX", "INBOX"), "inbox", false},
      {entry("inbox", "inbox"), "inbox", false},
      {entry("Papiers", "Papiers", {"\\HasNoChildren", "\\Sent"}), "sent", true},
      {entry("Tout", "Tout", {"\\All"}), "all", true},
      {entry("Éléments envoyés", "Éléments envoyés"), "sent", false},
      {entry("INBOX.Sent Items", "Sent Items"), "sent", false},
      {entry("Brouillons", "Brouillons"), "drafts", false},
      {entry("Corbeille", "Corbeille"), "trash", false},
      {entry("Courrier indésirable", "Courrier indésirable"), "spam", false},
      {entry("Archives 2024", "Archives 2024"), "archive", false},
      {entry("Mes envois", "Mes envois"), "other", false},  // anchored at the start
  };
  for (const auto& c : cases) {
    auto role = roleOf(c.folder.path, c.folder.name, c.folder.flags);
    EXPECT_EQ(role.role, c.role) << c.folder.path;
    EXPECT_EQ(role.special, c.special) << c.folder.path;
  }
}

// Flagged folders take the role: \Junk makes "Junk" the spam folder and leaves "Spam trié" as
// other, and \Drafts does the same to "Ébauches". The \Noselect "[Gmail]" entry is dropped. INBOX
// comes first, then drafts, sent, spam and trash, then the others.
TEST(FolderRoles, FlaggedFoldersWinAndTheListIsSorted) {
  auto folders = folderEntries({
      entry("Spam trié", "Spam trié"),
      entry("Junk", "Junk", {"\\Junk"}),
      entry("[Gmail]", "[Gmail]", {"\\Noselect"}),
      entry("zèbre", "zèbre"),
      entry("Corbeille", "Corbeille"),
      entry("Envoyés", "Envoyés"),
      entry("INBOX", "INBOX"),
      entry("Ébauches", "Ébauches"),
      entry("Drafts", "Drafts", {"\\Drafts"}),
  });
  std::vector<std::string> order, roles;
  for (const auto& f : folders) {
    order.push_back(f.path);
    roles.push_back(f.role);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"INBOX", "Drafts", "Envoyés", "Junk", "Corbeille", "Ébauches",
                                              "Spam trié", "zèbre"}));
  EXPECT_EQ(roles, (std::vector<std::string>{"inbox", "drafts", "sent", "spam", "trash", "other", "other", "other"}));
}

// A value of 0 or NaN gives the 5-minute default. Anything below one (0.5, -3) is raised to 1
// minute. Other values are used as minutes.
TEST(PollInterval, ZeroOrNothingIsFiveAndAtLeastOneMinute) {
  using std::chrono::minutes;
  EXPECT_EQ(pollInterval(0), minutes(5));
  EXPECT_EQ(pollInterval(std::nan("")), minutes(5));
  EXPECT_EQ(pollInterval(0.5), minutes(1));
  EXPECT_EQ(pollInterval(-3), minutes(1));
  EXPECT_EQ(pollInterval(12), minutes(12));
}

}  // namespace
}  // namespace bm::mail
