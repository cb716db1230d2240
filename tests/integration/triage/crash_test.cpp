// The real engine killed while a burst of new mail is being sorted: after a restart every mail
// has exactly one triage record, and sits in the folder that record names.
#include <gtest/gtest.h>

#include <csignal>
#include <iostream>
#include <map>
#include <random>
#include <thread>

#include "common/files.h"
#include "common/json.h"
#include "engine/core/sqlite.h"
#include "engine/core/store_keys.h"
#include "engine/core/triage_records.h"
#include "support/dovecot.h"
#include "support/engine_process.h"

namespace bm::test {
namespace {

using namespace std::chrono_literals;

constexpr int MAILS = 300;

// Every fourth mail is sure spam, every fourth an order, the others stay or go to review.
std::string burstMail(int i) {
  std::string id = "burst-" + std::to_string(i) + "@crash.example";
  std::string from = "Client <c" + std::to_string(i) + "@client.example>", subject = "Question " + std::to_string(i),
              body = "Bonjour";
  switch (i % 4) {
    case 0:
      subject = "Casino jackpot " + std::to_string(i);
      body = "bitcoin loterie";
      break;
    case 1:
      from = "Colissimo <suivi@colissimo.fr>";
      subject = "Votre colis " + std::to_string(i);
      break;
    case 2:
      subject = "Re: devis " + std::to_string(i);
      break;
  }
  return "From: " + from + "\r\nTo: jeanne@brindlemark.test\r\nSubject: " + subject + "\r\nMessage-ID: <" + id +
         ">\r\nDate: Mon, 3 Mar 2025 10:00:00 +0100\r\n\r\n" + body + "\r\n";
}

// Message-ID -> folders holding it, over every folder the triage moves to.
std::map<std::string, std::vector<std::string>> serverFolders(Dovecot& dovecot) {
  std::map<std::string, std::vector<std::string>> where;
  for (const char* folder : {"INBOX", "Spam trié", "Commandes"}) {
    std::string out;
    try {
      out = dovecot.doveadm({"fetch", "hdr.message-id", "mailbox", folder, "all"});
    } catch (...) {
      continue;
    }
    size_t pos = 0;
    while ((pos = out.find('<', pos)) != std::string::npos) {
      size_t end = out.find('>', pos);
      if (end == std::string::npos) break;
      where[out.substr(pos, end - pos + 1)].push_back(folder);
      pos = end;
    }
  }
  return where;
}

// What the engine's store holds now, read as another program would; nothing while it cannot be read.
template <typename Read>
auto stored(const std::string& dataDir, Read read) -> std::optional<decltype(read(std::declval<core::Db&>()))> {
  try {
    core::Db db(dataDir + "/mail.db", true);
    return read(db);
  } catch (...) {
    return std::nullopt;
  }
}

TEST(TriageCrash, KilledDuringABurstLosesNoMailAndHandlesNoneTwice) {
  SmtpSink sink;  // adding the account tries its submission server
  Dovecot::Options options;
  options.relayPort = sink.port();
  Dovecot dovecot(options);
  TempDir data;
  const std::string dataDir = data.path() + "/data";
  std::map<std::string, std::string> env{{"SSL_CERT_FILE", dovecot.caFile()}};
  auto engine = std::make_unique<EngineProcess>(env, dataDir);

  auto config = engine->send("PUT", "/api/mail/config",
                             R"({"localEnabled":false,"claudeEnabled":false,"spamKeywords":["casino","jackpot","bitcoin","loterie"]})");
  ASSERT_EQ(config.status, 200) << config.body;
  json::object account{{"address", dovecot.user()},
                       {"password", dovecot.password()},
                       {"imap", json::object{{"host", "127.0.0.1"}, {"port", dovecot.imapsPort()}, {"secure", true}}},
                       {"smtp", json::object{{"host", "127.0.0.1"}, {"port", dovecot.submissionsPort()}, {"secure", true}}}};
  auto added = engine->send("POST", "/api/mail/accounts", json::serialize(account));
  ASSERT_EQ(added.status, 200) << added.body;
  const std::string id(parseJson(added.body).as_object().at("id").as_string());

  // The empty inbox's starting point is on disk before the burst.
  bool ready = false;
  for (int i = 0; i < 200 && !ready; ++i) {
    ready = stored(dataDir, [&](core::Db& db) { return core::keys::marks(db, id).lastUid.has_value(); }).value_or(false);
    if (!ready) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(ready) << engine->process().err();

  std::vector<std::string> mails;
  for (int i = 0; i < MAILS; ++i) mails.push_back(burstMail(i));
  std::thread burst([&] {
    // In a few sessions, so the engine sees the burst arrive while it works.
    for (int part = 0; part < 6; ++part)
      dovecot.deliver(std::vector<std::string>(mails.begin() + part * 50, mails.begin() + (part + 1) * 50));
  });

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pause(30, 700);
  for (int kill = 0; kill < 4; ++kill) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
    engine->process().signal(SIGKILL);
    engine->process().wait(5s);
    engine = std::make_unique<EngineProcess>(env, dataDir);
  }
  burst.join();

  // Wait until the engine has settled every mail and written it down (a loaded machine with the
  // sanitizers needs minutes, not seconds).
  std::vector<core::TriageRecord> records;
  bool quiet = false;
  for (int i = 0; i < 3000 && !quiet; ++i) {
    std::this_thread::sleep_for(100ms);
    quiet = stored(dataDir, [&](core::Db& db) {
              // One snapshot: the engine may finish its last moves between two reads.
              db.exec("BEGIN");
              records = core::records::view(db, "all", 2 * MAILS);  // none is deleted here
              bool settled = records.size() >= static_cast<size_t>(MAILS) && core::records::withServerAction(db).empty() &&
                             core::records::idsInState(db, "pending").empty();
              db.exec("COMMIT");
              return settled;
            }).value_or(false);
  }
  ASSERT_TRUE(quiet) << engine->process().err();

  EXPECT_EQ(records.size(), static_cast<size_t>(MAILS));
  std::map<std::string, std::string> folderOf;
  for (const auto& r : records) folderOf[r.id] = r.folder;
  auto where = serverFolders(dovecot);
  for (int i = 0; i < MAILS; ++i) {
    std::string messageId = "<burst-" + std::to_string(i) + "@crash.example>";
    auto rec = folderOf.find(id + ":" + messageId);
    ASSERT_NE(rec, folderOf.end()) << messageId << " has no record";
    ASSERT_EQ(where[messageId].size(), 1u) << messageId;
    EXPECT_EQ(where[messageId][0], rec->second) << messageId;
  }
  engine->process().closeStdin();
  engine->process().wait(5s);
}

}  // namespace
}  // namespace bm::test
