/*
 * Tests Store, which keeps records, orders, contacts and keys in mail.db within its directory.
 * Writes through write() join an open transaction that is committed when the current loop turn
 * ends, or when a Batch ends, and durable waits for that commit. A second Store on the same
 * directory plays another process reading the file. On first open, an old state.json is imported
 * once and renamed, and a state file or database that cannot be read is kept aside under a
 * corrupt- name.
 */
#include "engine/core/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>

#include "common/files.h"
#include "common/random.h"
#include "engine/core/contact_records.h"
#include "engine/core/log.h"
#include "engine/core/order_records.h"
#include "engine/core/store_keys.h"
#include "engine/core/triage_records.h"

namespace bm::core {
namespace {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = std::filesystem::temp_directory_path() / ("bm-store-" + randomHex(12)); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::vector<std::string> filesStartingWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir_))
      if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename().string());
    return out;
  }
  // Just enough members set for insert to store a record.
  static TriageRecord record(const std::string& id, const std::string& subject) {
    TriageRecord r;
    r.id = id;
    r.accountId = "acc";
    r.subject = subject;
    r.date = "2025-03-03T09:00:00.000Z";
    return r;
  }
  // run_for and poll leave the context stopped once out of work, so each call restarts it first.
  void runFor(std::chrono::milliseconds d) {
    io_.restart();
    io_.run_for(d);
  }
  // Runs what is ready on the loop: the end of the present turn.
  void turn() {
    io_.restart();
    io_.poll();
  }

  asio::io_context io_;
  std::filesystem::path dir_;
};

// What another process sees: changes reach the file when the loop turn ends, not before.
TEST_F(StoreTest, ChangesAreCommittedWhenTheLoopTurnEnds) {
  Store store(io_.get_executor(), dir_);
  // Opens the transaction; nothing is committed yet.
  records::insert(store.write(), record("acc:<1>", "Bonjour"), "texte");
  {
    Store other(io_.get_executor(), dir_);
    // The second Store sees nothing before the turn ends.
    EXPECT_FALSE(records::exists(other.db(), "acc:<1>"));
  }
  turn();
  Store other(io_.get_executor(), dir_);
  EXPECT_TRUE(records::exists(other.db(), "acc:<1>"));
  EXPECT_EQ(records::text(other.db(), "acc:<1>"), "texte");
  struct stat st{};
  ::stat((dir_ / "mail.db").c_str(), &st);
  // Owner read and write only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StoreTest, ABatchHoldsItsChangesUntilItEnds) {
  Store store(io_.get_executor(), dir_);
  auto seen = [&](const std::string& id) {
    Store other(io_.get_executor(), dir_);
    return records::exists(other.db(), id);
  };
  {
    // While the batch lives, ending turns does not commit.
    Store::Batch batch(store);
    records::insert(store.write(), record("acc:<1>", "un"), "");
    turn();
    records::insert(store.write(), record("acc:<2>", "deux"), "");
    turn();
    // Checked after two turns, so the batch is what holds the commit back.
    EXPECT_FALSE(seen("acc:<1>"));
  }
  // The batch has ended; one more turn commits both inserts.
  turn();
  EXPECT_TRUE(seen("acc:<1>"));
  EXPECT_TRUE(seen("acc:<2>"));
}

TEST_F(StoreTest, DurableReturnsOnceEveryChangeIsCommitted) {
  Store store(io_.get_executor(), dir_);
  int done = 0;
  auto writer = [](Store& store, int& done, int n) -> Task<> {
    // All three writers change the same key before awaiting.
    keys::setLastUid(store.write(), "a", static_cast<std::uint32_t>(n));
    co_await store.durable();
    ++done;
  };
  for (int n = 1; n <= 3; ++n) spawn(io_.get_executor(), writer(store, done, n));
  // Up to 100 slices of 20 ms for the three waiters to resume.
  for (int i = 0; i < 100 && done < 3; ++i) runFor(std::chrono::milliseconds(20));
  ASSERT_EQ(done, 3);
  Store other(io_.get_executor(), dir_);
  // Another Store reads the third writer's value, so all changes were committed.
  EXPECT_EQ(keys::marks(other.db(), "a").lastUid, 3u);
}

TEST_F(StoreTest, ReadsOffTheLoopSeeTheOpenChange) {
  Store store(io_.get_executor(), dir_);
  records::insert(store.write(), record("acc:<1>", "Bonjour"), "");
  std::optional<std::int64_t> counted;
  spawn(io_.get_executor(), [](Store& store, std::optional<std::int64_t>& counted) -> Task<> {
    // The read runs off the loop, yet the count includes the insert still uncommitted on the loop.
    counted = co_await store.read<std::int64_t>([](Db& db) { return records::size(db); });
  }(store, counted));
  for (int i = 0; i < 100 && !counted; ++i) runFor(std::chrono::milliseconds(10));
  EXPECT_EQ(counted, 1);
}

TEST_F(StoreTest, ResetEmptiesEverything) {
  Store store(io_.get_executor(), dir_);
  records::insert(store.write(), record("acc:<1>", "Bonjour"), "texte");
  orders::save(store.write(), "A-1", json::object{{"key", "A-1"}, {"status", "shipped"}});
  contacts::appendSent(store.write(), {"acc", "a@b.fr", "Objet", "2025-01-01T00:00:00.000Z", ""});
  keys::setRuleSuggestions(store.write(), json::object{{"explanation", "x"}});
  // One reset clears records, orders, sent mail and rule suggestions written in the same open
  // transaction.
  store.reset();
  EXPECT_EQ(records::size(store.db()), 0);
  EXPECT_TRUE(orders::all(store.db()).empty());
  EXPECT_TRUE(contacts::sent(store.db()).empty());
  EXPECT_TRUE(keys::ruleSuggestions(store.db()).is_null());
}

// Most order mails carry no tracking number: a member that is missing is stored as empty text.
TEST_F(StoreTest, AnOrderWithoutTrackingNumberIsSaved) {
  Store store(io_.get_executor(), dir_);
  // No tracking member is given at all.
  orders::save(store.write(), "A-2", json::object{{"key", "A-2"}, {"status", "ordered"}});
  ASSERT_TRUE(orders::find(store.db(), "A-2"));
  // A status of ordered counts as open.
  EXPECT_EQ(orders::openCount(store.db()), 1);
}

TEST_F(StoreTest, KeepsTheLastThousandSentRecords) {
  Store store(io_.get_executor(), dir_);
  // 1001 records, each subject its index.
  for (int i = 0; i < 1001; ++i) contacts::appendSent(store.write(), {"acc", "a@b.fr", std::to_string(i), "", ""});
  auto sent = contacts::sent(store.db());
  ASSERT_EQ(sent.size(), 1000u);
  // Only the oldest, subject "0", was dropped.
  EXPECT_EQ(sent.front().subject, "1");
}

// An older engine's state file, every key it may hold.
const char* const OLD_STATE = R"({
  "messages": {
    "acc:<1@x>": {"uid": 4, "messageId": "<1@x>", "inReplyTo": null, "references": [],
                  "from": {"name": "Léa", "address": "lea@client.fr"}, "replyTo": null, "to": "moi@atelier.fr",
                  "subject": "Devis", "text": "Bonjour, un devis.", "date": "2025-03-03T09:00:00.000Z", "bulk": false,
                  "authResults": "", "hasAttachments": false, "id": "acc:<1@x>", "accountId": "acc",
                  "snippet": "Bonjour, un devis.", "folder": "INBOX", "handled": false, "needsReply": true,
                  "state": "kept", "receivedAt": "2025-03-03T09:00:01.000Z", "category": "client",
                  "confidence": 0.8, "reasons": ["Client"], "via": "rules", "senderLegit": false,
                  "pendingMove": "Spam", "mystery": {"kept": true}}
  },
  "orders": {"A-1": {"key": "A-1", "tracking": "6A123", "status": "shipped", "hidden": false}},
  "feedback": [{"was": "unknown", "now": "spam", "from": "a@b.fr", "subject": "Promo", "at": "2025-01-01T00:00:00.000Z"}],
  "lastUids": {"acc": 4}, "uidValidities": {"acc": 77},
  "contacts": {"lea@client.fr": {"address": "lea@client.fr", "name": "Léa", "type": "client", "company": "",
               "phone": "", "notes": "fidèle", "tags": ["vip"], "createdAt": "2025-01-01T00:00:00.000Z",
               "lastContact": null}},
  "sent": [{"accountId": "acc", "to": "lea@client.fr", "subject": "Re: Devis", "date": "2025-03-04T00:00:00.000Z",
            "snippet": "Voici"}],
  "ruleSuggestions": {"explanation": "x"},
  "claudeStats": {"analyses": 3, "byDay": {"2025-03-03": 3}},
  "ordersParser": 6,
  "custom": 1
})";

TEST_F(StoreTest, AnOldStateFileIsImportedOnceAndKept) {
  // The old state file must be present before the first Store opens.
  writeFileAtomic(dir_ / "state.json", OLD_STATE);
  {
    Store store(io_.get_executor(), dir_);
    Db& db = store.db();
    auto r = records::find(db, "acc:<1@x>");
    ASSERT_TRUE(r);
    json::object original = parseJson(OLD_STATE).at("messages").at("acc:<1@x>").as_object();
    const std::string text = records::text(db, "acc:<1@x>");
    EXPECT_EQ(text, "Bonjour, un devis.");
    // Converting the stored record and its text back gives every member of the original, unknown
    // ones included.
    json::object imported = toJson(*r, &text);
    EXPECT_EQ(imported.size(), original.size());
    for (const auto& kv : original) EXPECT_EQ(imported[kv.key()], kv.value()) << kv.key();
    // The record's pendingMove makes it the one record with a server action.
    EXPECT_EQ(records::withServerAction(db).size(), 1u);
    EXPECT_EQ(orders::findByTracking(db, "6A123")->first, "A-1");
    EXPECT_EQ(orders::openCount(db), 1);
    EXPECT_EQ(keys::corrections(db).at(0).subject, "Promo");
    EXPECT_EQ(keys::marks(db, "acc").lastUid, 4u);
    // uidValidities becomes part of the same marks as lastUids.
    EXPECT_EQ(keys::marks(db, "acc").uidValidity, 77u);
    EXPECT_EQ(contacts::find(db, "lea@client.fr")->notes, "fidèle");
    EXPECT_EQ(contacts::sent(db).at(0).subject, "Re: Devis");
    EXPECT_EQ(keys::ruleSuggestions(db).at("explanation"), "x");
    EXPECT_EQ(keys::claudeCounters(db).byDay.at("2025-03-03"), 3);
    EXPECT_EQ(keys::ordersParser(db), 6.0);
    // Changed after import, to show a later open does not import over it.
    r->state = "done";
    records::update(store.write(), *r);
  }
  // Closing the store renamed the imported file instead of deleting it.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "state.json"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "state.json.imported"));
  Store again(io_.get_executor(), dir_);
  EXPECT_EQ(records::size(again.db()), 1);
  // One record, with the change kept: the renamed file is not read again.
  EXPECT_EQ(records::find(again.db(), "acc:<1@x>")->state, "done");  // not imported over
}

// A stop between the import's commit and the file's renaming: the next start only renames it.
TEST_F(StoreTest, AFileAlreadyImportedIsNotImportedAgain) {
  writeFileAtomic(dir_ / "state.json", OLD_STATE);
  {
    Store store(io_.get_executor(), dir_);
    // The first call to db() opens the database, which runs the import.
    store.db();
  }
  // Puts state.json back as if the process stopped after committing the import but before renaming
  // the file.
  std::filesystem::copy_file(dir_ / "state.json.imported", dir_ / "state.json");
  {
    Store store(io_.get_executor(), dir_);
    auto r = records::find(store.db(), "acc:<1@x>");
    r->state = "done";
    records::update(store.write(), *r);
  }
  Store store(io_.get_executor(), dir_);
  EXPECT_EQ(records::size(store.db()), 1);
  EXPECT_EQ(records::find(store.db(), "acc:<1@x>")->state, "done");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "state.json"));
  // The second rename did not overwrite the first kept file, so two names start with
  // state.json.imported.
  EXPECT_EQ(filesStartingWith("state.json.imported").size(), 2u);
}

TEST_F(StoreTest, AnUnreadableStateFileIsKeptAsideAndNothingImported) {
  // Truncated JSON that cannot parse.
  writeFileAtomic(dir_ / "state.json", "{\"messages\":");
  Store store(io_.get_executor(), dir_);
  EXPECT_EQ(records::size(store.db()), 0);
  EXPECT_EQ(filesStartingWith("state.json.corrupt-").size(), 1u);
  // The file is moved aside, not left for the next start to try again.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "state.json"));
}

// A state.json that exists but cannot be opened (a link to itself, as a file without read rights
// or a disk error would be) is not taken as missing: it is kept aside, and said once.
TEST_F(StoreTest, AStateFileThatCannotBeOpenedIsKeptAside) {
  std::filesystem::create_directories(dir_);
  // A link to itself, so opening it fails.
  std::filesystem::create_symlink("state.json", dir_ / "state.json");
  engineLog().clear();
  Store store(io_.get_executor(), dir_);
  EXPECT_EQ(records::size(store.db()), 0);
  auto kept = filesStartingWith("state.json.corrupt-");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / kept[0]));
  size_t said = 0;
  // The failure is logged once for this start.
  for (const auto& r : engineLog().records()) said += r.msg.starts_with("state.json illisible (lecture impossible)");
  EXPECT_EQ(said, 1u);
}

TEST_F(StoreTest, AnUnreadableDatabaseIsKeptAsideAndANewOneMade) {
  std::filesystem::create_directories(dir_);
  // 8192 bytes of text, not a database file.
  writeFileAtomic(dir_ / "mail.db", std::string(8192, 'x'));
  Store store(io_.get_executor(), dir_);
  records::insert(store.write(), record("acc:<1>", "Bonjour"), "");
  // Commits right away, with no loop turn.
  store.commit();
  EXPECT_EQ(records::size(store.db()), 1);
  auto kept = filesStartingWith("mail.db.corrupt-");
  ASSERT_EQ(kept.size(), 1u);
  // The unreadable file was kept whole under a corrupt- name while a new database took its place.
  EXPECT_EQ(std::filesystem::file_size(dir_ / kept[0]), 8192u);
}

}  // namespace
}  // namespace bm::core
