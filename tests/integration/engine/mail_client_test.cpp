// The mail client routes of the real engine, on the demo account and the account store.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/base64.h"
#include "common/files.h"
#include "common/json.h"
#include "support/dovecot.h"
#include "support/engine_process.h"

namespace bm::test {
namespace {

using namespace std::chrono_literals;


// Reads the "error" member of a JSON reply as a string.
std::string errorOf(const HttpReply& reply) {
  return std::string(parsed(reply).as_object().at("error").as_string());
}

// The demo account with its triage off: these tests read the demo inbox while the demo fills it,
// and the triage would meanwhile file some of its mails in other folders.
std::string untriagedDemo(const TempDir& dir) {
  // The accounts file is written before the engine starts, so the engine loads this demo account,
  // with `triage` off, at launch.
  std::filesystem::create_directories(dir.path() + "/data");
  std::ofstream(dir.path() + "/data/accounts.json")
      << R"({"accounts":[{"id":"demo","kind":"demo","label":"Démo","address":"demo@example.com",)"
      << R"("color":"#5b7cf5","role":"pro","triage":false,"enabled":true,"signature":""}]})";
  return dir.path() + "/data";
}

// The demo hands its mails over every 150 ms; listings work from the start.
json::array inbox(EngineProcess& engine, const std::string& query = "") {
  // The status check does not stop the test, so a failed listing is reported and the parse is
  // still attempted.
  auto reply = engine.get("/api/mail/accounts/demo/messages" + query);
  EXPECT_EQ(reply.status, 200) << reply.body;
  return parsed(reply).as_array();
}

TEST(MailClient, DemoFoldersListingPagingAndSearch) {
  TempDir dir;
  EngineProcess engine({}, untriagedDemo(dir));
  auto folders = parsed(engine.get("/api/mail/accounts/demo/folders")).as_array();
  // The demo has 4 folders, with the inbox first and all of its 8 mails unread.
  ASSERT_EQ(folders.size(), 4u);
  EXPECT_EQ(toJson(folders[0]), R"({"path":"INBOX","name":"Boîte de réception","role":"inbox","special":false,"unseen":8})");

  auto all = inbox(engine);
  ASSERT_EQ(all.size(), 8u);
  EXPECT_EQ(all[0].at("uid"), 7);  // 3 h old, the newest
  // Listings come newest first, checked by comparing each date string with the next.
  for (size_t i = 1; i < all.size(); ++i) EXPECT_GE(all[i - 1].at("date").as_string(), all[i].at("date").as_string());
  EXPECT_EQ(all[0].at("accountId"), "demo");
  // With triage off, no listed mail carries a category.
  EXPECT_FALSE(all[0].as_object().contains("category"));

  // With 8 mails, limit 3 from offset 6 leaves only the last 2.
  auto page = inbox(engine, "?limit=3&offset=6");
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].at("uid"), all[6].at("uid"));
  // A non-numeric limit is ignored rather than refused, so all 8 mails are returned.
  EXPECT_EQ(inbox(engine, "?limit=abc").size(), 8u);
  EXPECT_EQ(inbox(engine, "?q=COLISSIMO").size(), 1u);
  EXPECT_EQ(inbox(engine, "?q=amazon.fr").size(), 3u);

  // The unified listing covers all accounts. Here it holds only the demo account, so its first
  // item matches the inbox's.
  auto unified = parsed(engine.get("/api/mail/unified?limit=2")).as_array();
  ASSERT_EQ(unified.size(), 2u);
  EXPECT_EQ(unified[0].at("uid"), 7);
}

TEST(MailClient, ReadMarkFlagMoveAndDelete) {
  TempDir dir;
  EngineProcess engine({}, untriagedDemo(dir));
  // Fetching with markRead=0 leaves the unread count at 8. The next fetch without it marks the
  // mail read and lowers the count to 7.
  auto unread = engine.get("/api/mail/accounts/demo/message?uid=6&markRead=0");
  ASSERT_EQ(unread.status, 200) << unread.body;
  auto msg = parsed(unread).as_object();
  EXPECT_EQ(msg.at("accountId"), "demo");
  EXPECT_TRUE(msg.at("triage").is_null());
  EXPECT_TRUE(msg.at("contact").is_null());
  // Lists which unsubscribe methods the mail offers: not one-click, but by mail and by web page.
  EXPECT_EQ(toJson(msg.at("unsub")), R"({"oneClick":false,"mail":true,"web":true})");
  EXPECT_EQ(parsed(engine.get("/api/mail/accounts/demo/folders")).as_array()[0].at("unseen"), 8);
  EXPECT_EQ(engine.get("/api/mail/accounts/demo/message?uid=6").status, 200);
  EXPECT_EQ(parsed(engine.get("/api/mail/accounts/demo/folders")).as_array()[0].at("unseen"), 7);

  // A uid of zero, a fraction, a non-number or an empty value each get 400 with the same message.
  for (const char* uid : {"0", "1.5", "abc", ""}) {
    auto bad = engine.get(std::string("/api/mail/accounts/demo/message?uid=") + uid);
    EXPECT_EQ(bad.status, 400) << uid;
    EXPECT_EQ(errorOf(bad), "uid invalide");
  }
  // An unknown uid or an attachment request on the demo gives 500, not 404.
  auto missing = engine.get("/api/mail/accounts/demo/message?uid=999");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(errorOf(missing), "Mail introuvable");
  auto attachment = engine.get("/api/mail/accounts/demo/attachment?uid=1&index=0");
  EXPECT_EQ(attachment.status, 500);
  EXPECT_EQ(errorOf(attachment), "Pas de pièce jointe en démo");

  // `on` given as 1 is accepted as true. An unknown flag name is refused with 400.
  auto flag = engine.send("POST", "/api/mail/accounts/demo/flag", R"({"uid":2,"flag":"flagged","on":1})");
  EXPECT_EQ(flag.body, R"({"ok":true})");
  auto badFlag = engine.send("POST", "/api/mail/accounts/demo/flag", R"({"uid":2,"flag":"important","on":true})");
  EXPECT_EQ(badFlag.status, 400);
  EXPECT_EQ(errorOf(badFlag), "flag invalide");
  EXPECT_EQ(parsed(engine.get("/api/mail/accounts/demo/message?uid=2")).at("flagged"), true);

  auto noTarget = engine.send("POST", "/api/mail/accounts/demo/move", R"({"uid":1})");
  EXPECT_EQ(noTarget.status, 400);
  EXPECT_EQ(errorOf(noTarget), "Dossier cible manquant");
  // By Message-ID when the UID is stale; the new box is not listed among the folders.
  auto move = engine.send("POST", "/api/mail/accounts/demo/move",
                          R"({"folder":"INBOX","uid":99,"messageId":"<demo-1@demo>","target":"Commandes"})");
  EXPECT_EQ(move.body, R"({"ok":true})");
  auto moved = inbox(engine, "?folder=Commandes");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_GE(moved[0].at("uid").as_int64(), 100);
  EXPECT_EQ(parsed(engine.get("/api/mail/accounts/demo/folders")).as_array().size(), 4u);

  // Deleting moves the mail to Trash. The inbox drops from 8 to 6: one mail was moved and one
  // deleted.
  EXPECT_EQ(engine.send("POST", "/api/mail/accounts/demo/delete", R"({"uid":4})").body, R"({"ok":true})");
  EXPECT_EQ(inbox(engine).size(), 6u);
  auto trash = inbox(engine, "?folder=Trash");
  ASSERT_EQ(trash.size(), 1u);
  EXPECT_EQ(trash[0].at("subject"), "URGENT : votre hébergement LWS sera suspendu sous 24h");

  // An unknown account on a listing route gets 404 with a different message than the send route
  // uses.
  auto unknown = engine.get("/api/mail/accounts/nope/folders");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(errorOf(unknown), "Compte indisponible");
}

TEST(MailClient, SendFilesSentRecordAndContactsAndDraftsReplace) {
  EngineProcess engine;
  // "personne" is not an address, so the send is refused with 400. Text of only whitespace is
  // refused as empty, and an unknown account gets 404.
  auto noRecipient = engine.send("POST", "/api/mail/send", R"({"accountId":"demo","to":"personne","text":"x"})");
  EXPECT_EQ(noRecipient.status, 400);
  EXPECT_EQ(errorOf(noRecipient), "Destinataire manquant ou invalide");
  auto empty = engine.send("POST", "/api/mail/send", R"({"accountId":"demo","to":"a@b.fr","text":"  \n "})");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(errorOf(empty), "Message vide");
  auto unknown = engine.send("POST", "/api/mail/send", R"({"accountId":"nope","to":"a@b.fr","text":"x"})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(errorOf(unknown), "Compte introuvable");

  // Subject and text are empty but one attachment is present, and the send is accepted. Unlike the
  // whitespace-only case above, the attachment makes the mail non-empty.
  std::string body = R"({"accountId":"demo","to":"Léa <Lea@Client.example>, demo@example.com","cc":"collegue@atelier.example",)"
                     R"("bcc":"cache@atelier.example","subject":"","text":"","attachments":[{"name":"devis.pdf","type":"application/pdf","base64":")" +
                     base64Encode("%PDF") + R"("}]})";
  auto sent = engine.send("POST", "/api/mail/send", body);
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(sent.body, R"({"ok":true,"demo":true})");
  auto sentBox = inbox(engine, "?folder=Sent");
  ASSERT_EQ(sentBox.size(), 1u);
  // An empty subject is stored as "(sans objet)", and the sender is the account's own address.
  EXPECT_EQ(sentBox[0].at("subject"), "(sans objet)");
  EXPECT_EQ(sentBox[0].at("from").at("address"), "demo@example.com");

  // The sent record, and a contact for each recipient but the blind copy and the account itself.
  std::vector<std::string> contacts;
  const json::value listed = parsed(engine.get("/api/mail/contacts"));
  for (const auto& c : listed.as_array())
    contacts.emplace_back(c.at("address").as_string());
  std::sort(contacts.begin(), contacts.end());
  // Contacts are stored in lower case. The blind copy and the account's own address are left out.
  // Sorting makes the comparison independent of the order the route returns.
  EXPECT_EQ(contacts, (std::vector<std::string>{"collegue@atelier.example", "lea@client.example"}));
  // The history is looked up under the lower-cased address and records the sent mail as outgoing.
  auto history = parsed(engine.get("/api/mail/contacts/lea@client.example/history")).as_array();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].at("dir"), "out");
  EXPECT_EQ(history[0].at("subject"), "(sans objet)");

  auto first = engine.send("POST", "/api/mail/drafts", R"({"accountId":"demo","to":"a@b.fr","subject":"Brouillon","text":"v1"})");
  ASSERT_EQ(first.status, 200) << first.body;
  auto uid = parsed(first).at("uid").as_int64();
  // Passing `oldUid` replaces the first draft, so one draft remains and it has the second uid.
  auto second = engine.send("POST", "/api/mail/drafts",
                            R"({"accountId":"demo","subject":"Brouillon","text":"v2","oldUid":)" + std::to_string(uid) + "}");
  ASSERT_EQ(second.status, 200);
  auto drafts = inbox(engine, "?folder=Drafts");
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_EQ(drafts[0].at("uid"), parsed(second).at("uid"));
  auto noAccount = engine.send("POST", "/api/mail/drafts", R"({"accountId":"nope"})");
  EXPECT_EQ(noAccount.status, 404);
  EXPECT_EQ(errorOf(noAccount), "Compte introuvable");
}

// The page lets 20,000,000 bytes of attachments through, and not one more: so does the engine,
// for a send and for a draft, whatever room the Base64 and the text around them take.
TEST(MailClient, TheComposersAttachmentLimitIsTheEngines) {
  EngineProcess engine;
  // Builds a body with 200,000 characters of text and two attachments of the given raw sizes, each
  // Base64-encoded.
  auto mail = [](std::size_t first, std::size_t second) {
    return R"({"accountId":"demo","to":"client@exemple.fr","subject":"Photos","text":")" + std::string(200000, 'x') +
           R"(","attachments":[{"name":"a.jpg","type":"image/jpeg","base64":")" + base64Encode(std::string(first, 'a')) +
           R"("},{"name":"b.jpg","type":"image/jpeg","base64":")" + base64Encode(std::string(second, 'b')) + R"("}]})";
  };
  for (const char* route : {"/api/mail/send", "/api/mail/drafts"}) {
    // The raw sizes 19,700,000 + 300,000 add up to exactly 20,000,000 and are accepted. One byte
    // more gives 20,000,001 and a 400. The Base64 makes the body about 26,870,000 bytes, which
    // passes the HTTP body limit, so the refusal is the route's own 400 and not a 413.
    auto within = engine.send("POST", route, mail(19'700'000, 300'000));
    EXPECT_EQ(within.status, 200) << route << ": " << within.body.substr(0, 200);
    auto over = engine.send("POST", route, mail(19'700'000, 300'001));
    EXPECT_EQ(over.status, 400) << route;
    EXPECT_EQ(errorOf(over), "Pièces jointes trop lourdes (20 Mo max)") << route;
  }
}

TEST(MailClient, AccountsAddPatchDeleteWithoutShowingPasswords) {
  // Servers typed by hand are tried before the account is saved: a real one lets this user in.
  SmtpSink sink;
  Dovecot::Options options;
  options.user = "atelier@example.com";
  options.password = "s3cret-pass";
  options.relayPort = sink.port();
  Dovecot dovecot(options);
  // `SSL_CERT_FILE` points the engine at the test server's CA file, so its certificate is accepted
  // when the servers are tried.
  EngineProcess engine({{"SSL_CERT_FILE", dovecot.caFile()}});
  auto accounts = parsed(engine.get("/api/mail/accounts")).as_array();
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].at("id"), "demo");
  // The demo account has no password and reports itself as connected in demo mode.
  EXPECT_EQ(accounts[0].at("hasPassword"), false);
  EXPECT_EQ(toJson(accounts[0].at("status")), R"({"connected":true,"mode":"demo"})");

  // Discovery needs both an address and a password; the address alone gets 400.
  auto missing = engine.send("POST", "/api/mail/accounts/discover", R"({"address":"a@b.fr"})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(errorOf(missing), "Adresse et mot de passe requis");

  // The servers are given by hand, as loopback ports of the test mail server, with TLS on.
  std::string servers = R"("imap":{"host":"127.0.0.1","port":)" + std::to_string(dovecot.imapsPort()) +
                        R"(,"secure":true},"smtp":{"host":"127.0.0.1","port":)" +
                        std::to_string(dovecot.submissionsPort()) + R"(,"secure":true})";
  // The address is trimmed and lower-cased, and the label defaults to its local part.
  auto added = engine.send("POST", "/api/mail/accounts",
                           R"({"address":"  Atelier@Example.COM ","password":"s3cret-pass","role":"pro",)" + servers + "}");
  ASSERT_EQ(added.status, 200) << added.body;
  auto view = parsed(added).as_object();
  EXPECT_EQ(view.at("address"), "atelier@example.com");
  EXPECT_EQ(view.at("label"), "atelier");
  EXPECT_EQ(view.at("hasPassword"), true);
  EXPECT_FALSE(view.contains("password"));
  std::string id(view.at("id").as_string());

  // The demo account and its mailbox are gone.
  accounts = parsed(engine.get("/api/mail/accounts")).as_array();
  // Adding a real account removes the demo account, and the demo's routes then answer 404.
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].at("id").as_string(), id);
  EXPECT_EQ(engine.get("/api/mail/accounts/demo/folders").status, 404);

  // The address, already normalised, matches the existing account, so the request fails as a
  // duplicate even though it has no password.
  auto duplicate = engine.send("POST", "/api/mail/accounts", R"({"address":"atelier@example.com",)" + servers + "}");
  EXPECT_EQ(duplicate.status, 500);
  EXPECT_EQ(errorOf(duplicate), "Ce compte existe déjà");
  auto invalid = engine.send("POST", "/api/mail/accounts", R"({"address":"nope",)" + servers + "}");
  EXPECT_EQ(invalid.status, 500);
  EXPECT_EQ(errorOf(invalid), "Adresse invalide");

  // An empty password in a patch keeps the stored one, so `hasPassword` stays true. Disabling the
  // account marks it not connected and makes its listings answer 404.
  auto patched = engine.send("PATCH", "/api/mail/accounts/" + id, R"({"label":"Atelier Dupont","enabled":false,"password":""})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(parsed(patched).at("label"), "Atelier Dupont");
  EXPECT_EQ(parsed(patched).at("hasPassword"), true);
  EXPECT_EQ(toJson(parsed(patched).at("status")), R"({"connected":false})");
  auto disabled = engine.get("/api/mail/accounts/" + id + "/messages");
  EXPECT_EQ(disabled.status, 404);
  EXPECT_EQ(errorOf(disabled), "Compte indisponible");
  // Patching an unknown account gives 500, not 404.
  auto unknown = engine.send("PATCH", "/api/mail/accounts/nope", R"({"label":"x"})");
  EXPECT_EQ(unknown.status, 500);
  EXPECT_EQ(errorOf(unknown), "Compte introuvable");

  // No route shows the password, and the file holds it sealed.
  for (const auto& path : {"/api/mail/accounts", "/api/mail/config"})
    EXPECT_EQ(engine.get(path).body.find("s3cret-pass"), std::string::npos) << path;
  auto file = readFile(engine.dataDir() + "/accounts.json");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->find("s3cret-pass"), std::string::npos);
  // The file stores the password in a field whose value starts with "enc:", and never as plain
  // text.
  EXPECT_NE(file->find("\"password\": \"enc:"), std::string::npos);

  // A second delete of the same id still answers ok. Afterwards the list is empty and the demo
  // account does not come back.
  EXPECT_EQ(engine.send("DELETE", "/api/mail/accounts/" + id).body, R"({"ok":true})");
  EXPECT_EQ(engine.send("DELETE", "/api/mail/accounts/" + id).body, R"({"ok":true})");
  EXPECT_TRUE(parsed(engine.get("/api/mail/accounts")).as_array().empty());
}

}  // namespace
}  // namespace bm::test
