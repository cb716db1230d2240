/*
 * Exercises account storage and password sealing. seal and openSealed turn a password into
 * prefixed, authenticated text and back under a key from sealingKey. Accounts loads or creates
 * accounts.json in a per-test temporary directory, checks and normalises what add and update
 * receive, and writes the file again after each change. candidates guesses server settings from an
 * address. The fixture reads the written file back as JSON and builds a complete account input
 * that each test adjusts with extra members.
 */
#include "engine/core/accounts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/base64.h"
#include "common/files.h"
#include "common/random.h"
#include "common/text.h"
#include "engine/core/sealing.h"

namespace bm::core {
namespace {

// 64 hex digits in mixed case, so the parser must accept both cases; dropping one digit, or
// swapping a digit for a non-hex letter, is refused in KeyAndOpeningFailures.
const std::string KEY_HEX = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";

class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random suffix keeps repeated or parallel runs from sharing one directory.
    dir = std::filesystem::temp_directory_path() / ("bm-accounts-" + randomHex(12));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Dereferences readFile without a check, so it may only be called once Accounts has written the
  // file.
  json::object fileObject() { return parseJson(*readFile(dir / "accounts.json")).as_object(); }
  // Gives a valid IMAP account with both servers and a password; members in extra replace or add
  // to these, e.g. {"role", "perso"} overrides nothing and adds a role.
  json::object input(std::string address, json::object extra = {}) {
    json::object o{{"address", address}, {"password", "secret"},
                   {"imap", json::object{{"host", "imap.example.org"}, {"port", 993}, {"secure", true}}},
                   {"smtp", json::object{{"host", "smtp.example.org"}, {"port", 465}, {"secure", true}}}};
    // A key in extra that is already present replaces the default, since assignment by key
    // overwrites.
    for (auto& kv : extra) o[kv.key()] = kv.value();
    return o;
  }

  std::filesystem::path dir;
};

// Two seals of the same text must differ, and the decoded payload after the four-character "enc:"
// prefix carries a fixed 28 bytes beyond the plaintext: the 15 UTF-8 bytes of this password (é
// takes two) give 43.
TEST(Sealing, LayoutFreshIvAndRoundTrip) {
  auto key = sealingKey(KEY_HEX);
  ASSERT_TRUE(key);
  std::string password = "mot de passe é";
  std::string a = seal(password, *key);
  std::string b = seal(password, *key);
  ASSERT_EQ(a.rfind("enc:", 0), 0u);
  EXPECT_NE(a, b);
  EXPECT_EQ(base64Decode(a.substr(4))->size(), password.size() + 28);
  EXPECT_EQ(openSealed(a, key), password);
  EXPECT_EQ(openSealed(b, key), password);
  // Text without the prefix comes back unchanged, so passwords stored in clear before sealing
  // existed still read.
  EXPECT_EQ(openSealed("plain", key), "plain");
}

TEST(Sealing, KeyAndOpeningFailures) {
  // Empty, 63 digits, and 63 digits plus a non-hex letter each give no key.
  EXPECT_FALSE(sealingKey(""));
  EXPECT_FALSE(sealingKey(KEY_HEX.substr(1)));
  EXPECT_FALSE(sealingKey(KEY_HEX.substr(1) + "g"));
  std::string sealed = seal("x", *sealingKey(KEY_HEX));
  try {
    // A sealed value with no key must throw with a message that names the setting to fill, not
    // return the sealed text.
    openSealed(sealed, std::nullopt);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "mots de passe chiffrés mais clé absente (réglage cleComptes)");
  }
  // A valid but different key must fail the authentication check instead of yielding wrong text.
  auto other = sealingKey(std::string(64, '1'));
  EXPECT_THROW(openSealed(sealed, other), std::runtime_error);
  std::string damaged = sealed;
  // Index 10 lies inside the base64 payload, past the prefix; changing one character there must be
  // detected.
  damaged[10] = damaged[10] == 'A' ? 'B' : 'A';
  EXPECT_THROW(openSealed(damaged, sealingKey(KEY_HEX)), std::runtime_error);
  // A payload too short to hold the sealing overhead is refused.
  EXPECT_THROW(openSealed("enc:abc", sealingKey(KEY_HEX)), std::runtime_error);
}

// With no file, the constructor creates one demo account and writes it at once.
TEST_F(AccountsTest, FirstStartWritesTheDemoAccountOwnerOnly) {
  Accounts accounts(dir, KEY_HEX);
  ASSERT_EQ(accounts.list().size(), 1u);
  EXPECT_EQ(accounts.list()[0].id, "demo");
  auto stored = fileObject();
  // The demo is stored with exactly these members in this order, without user, password or server
  // blocks.
  EXPECT_EQ(bm::toJson(stored["accounts"].as_array()[0]),
            R"({"id":"demo","kind":"demo","label":"Démo","address":"demo@example.com","color":"#5b7cf5",)"
            R"("role":"pro","triage":true,"enabled":true,"signature":""})");
  struct stat st {};
  ASSERT_EQ(stat((dir / "accounts.json").c_str(), &st), 0);
  // Owner read and write only, since the file can hold sealed passwords.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The address is trimmed and lowercased; label defaults to the part before @, user to the whole
// address, and the id is eight characters.
TEST_F(AccountsTest, AddNormalisesAndReplacesTheDemo) {
  Accounts accounts(dir, KEY_HEX);
  const Account& a = accounts.add(input("  Jean.Dupont@Example.ORG "));
  EXPECT_EQ(a.address, "jean.dupont@example.org");
  EXPECT_EQ(a.label, "jean.dupont");
  EXPECT_EQ(a.user, "jean.dupont@example.org");
  EXPECT_EQ(a.id.size(), 8u);
  EXPECT_EQ(a.color, "#e8912d");  // the demo still holds the first colour when it is chosen
  // Adding the first real account removes the demo, so one account remains.
  ASSERT_EQ(accounts.list().size(), 1u);
  auto stored = fileObject()["accounts"].as_array()[0].as_object();
  std::vector<std::string> keys;
  for (auto& kv : stored) keys.emplace_back(kv.key());
  // A real account adds notifyAll, user, password, imap, smtp and folders to the demo's members,
  // in this order.
  EXPECT_EQ(join(keys, ","), "id,kind,label,address,color,role,triage,notifyAll,enabled,signature,user,password,imap,smtp,folders");
  EXPECT_EQ(stored["password"].as_string().subview().substr(0, 4), "enc:");
  // A fresh instance with the same key opens the sealed password back.
  EXPECT_EQ(Accounts(dir, KEY_HEX).list()[0].password, "secret");
}

TEST_F(AccountsTest, LabelsRolesTriageAndColours) {
  Accounts accounts(dir, KEY_HEX);
  std::string longLabel(40, 'L');
  // add cuts a label to 30 characters; update at the end of this test keeps all 40.
  EXPECT_EQ(accounts.add(input("a@x.fr", {{"label", longLabel}})).label, std::string(30, 'L'));
  // The perso role turns triage off by default.
  const Account& perso = accounts.add(input("b@x.fr", {{"role", "perso"}}));
  EXPECT_EQ(perso.role, "perso");
  EXPECT_FALSE(perso.triage);
  // An unknown role falls back to pro, while an explicit triage false is kept.
  const Account& pro = accounts.add(input("c@x.fr", {{"role", "other"}, {"triage", false}}));
  EXPECT_EQ(pro.role, "pro");
  EXPECT_FALSE(pro.triage);
  EXPECT_TRUE(accounts.add(input("d@x.fr")).triage);
  accounts.add(input("e@x.fr"));
  accounts.add(input("f@x.fr"));
  std::vector<std::string> colors;
  for (const auto& a : accounts.list()) colors.push_back(a.color);
  // The expected colours fit taking the first palette colour no account uses: the first account
  // got the second colour while the demo held the first, then the demo left and freed it.
  EXPECT_EQ(join(colors, " "), "#e8912d #5b7cf5 #2f9e44 #c2255c #7048e8 #0c8599");
  EXPECT_EQ(accounts.add(input("g@x.fr")).color, "#5b7cf5");  // 6 % 6
  // The account whose label was cut at add time, now given the long label again through update.
  std::string id = accounts.list()[0].id;
  EXPECT_EQ(accounts.update(id, {{"label", longLabel}}).label, longLabel);
}

TEST_F(AccountsTest, Refusals) {
  Accounts accounts(dir, KEY_HEX);
  accounts.add(input("a@x.fr"));
  auto message = [&](auto&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("(none)");
  };
  // No at sign, and a domain without a dot, are both refused as invalid addresses.
  EXPECT_EQ(message([&] { accounts.add(input("pas une adresse")); }), "Adresse invalide");
  EXPECT_EQ(message([&] { accounts.add(input("a@x")); }), "Adresse invalide");
  // Duplicates are found after trimming and lowercasing, so this matches the existing account.
  EXPECT_EQ(message([&] { accounts.add(input(" A@X.fr")); }), "Ce compte existe déjà");
  // An input with only an address stops at the missing IMAP server.
  EXPECT_EQ(message([&] { accounts.add(json::object{{"address", "b@x.fr"}}); }), "Serveur IMAP manquant");
  EXPECT_EQ(message([&] { accounts.update("nope", {}); }), "Compte introuvable");
  // None of the refused adds changed the list.
  EXPECT_EQ(accounts.list().size(), 1u);
  // Removing an unknown id must not throw.
  accounts.remove("nope");
}

TEST_F(AccountsTest, ClearPasswordIsSealedAtTheNextWriteAndEmptyPasswordKeepsTheOld) {
  // A hand-written file with version 3 and a password in clear, as an earlier file could hold.
  writeFileAtomic(dir / "accounts.json",
                  R"({"version":3,"accounts":[{"id":"ab12cd34","kind":"imap","label":"x","address":"x@y.fr",)"
                  R"("color":"#e8912d","role":"pro","triage":true,"password":"clair","imap":{"host":"h","port":993,"secure":true}}]})");
  Accounts accounts(dir, KEY_HEX);
  EXPECT_EQ(accounts.list()[0].password, "clair");
  // An empty password keeps the stored one, and the write that follows seals it.
  accounts.update("ab12cd34", {{"password", ""}, {"enabled", false}});
  auto stored = fileObject();
  // The version member survives the rewrite.
  EXPECT_EQ(stored["version"], 3);
  std::string sealed(stored["accounts"].as_array()[0].at("password").as_string());
  EXPECT_EQ(openSealed(sealed, sealingKey(KEY_HEX)), "clair");
  // view leaves out the password itself and only reports whether one is set.
  auto view = Accounts::view(accounts.list()[0]);
  EXPECT_FALSE(view.contains("password"));
  EXPECT_EQ(view["hasPassword"], true);
}

// Passwords sealed under another key (a key file restored from elsewhere) block no change: each
// is written back exactly as stored until the user types it again.
TEST_F(AccountsTest, UnopenablePasswordsAreKeptAsStoredWhileAccountsChange) {
  // Any 64-digit key other than KEY_HEX makes these sealed values unopenable for the Accounts
  // under test.
  const std::string otherKey(64, 'a');
  std::string sealedX = seal("ancien-x", *sealingKey(otherKey));
  std::string sealedW = seal("ancien-w", *sealingKey(otherKey));
  auto stored = [](std::string id, std::string address, std::string password) {
    return R"({"id":")" + id + R"(","kind":"imap","label":"x","address":")" + address + R"(","password":")" +
           password + R"(","imap":{"host":"h","port":993,"secure":true}})";
  };
  writeFileAtomic(dir / "accounts.json", R"({"accounts":[)" + stored("ab12cd34", "x@y.fr", sealedX) + "," +
                                             stored("cd34ef56", "w@y.fr", sealedW) + "," +
                                             stored("ef56ab12", "v@y.fr", "clair") + "]}");
  Accounts accounts(dir, KEY_HEX);
  // The first account cannot be opened: the view says no password and carries the error text.
  auto view = Accounts::view(accounts.list()[0]);
  EXPECT_EQ(view["hasPassword"], false);
  EXPECT_TRUE(view.contains("passwordError"));

  // Each of these four calls rewrites the file, and each must carry the unopened values unchanged.
  accounts.update("ab12cd34", {{"label", "renommé"}});
  accounts.update("ef56ab12", {{"enabled", false}});
  accounts.add(input("z@y.fr"));
  accounts.remove("ef56ab12");
  auto passwordOf = [&](std::string_view id) {
    json::object file = fileObject();
    for (const auto& a : file.at("accounts").as_array())
      if (a.at("id").as_string() == id) return std::string(a.at("password").as_string());
    return std::string("(absent)");
  };
  EXPECT_EQ(passwordOf("ab12cd34"), sealedX);
  EXPECT_EQ(passwordOf("cd34ef56"), sealedW);
  // The removed account, which held a clear password, is gone from the file.
  EXPECT_EQ(passwordOf("ef56ab12"), "(absent)");
  EXPECT_EQ(openSealed(passwordOf("ab12cd34"), sealingKey(otherKey)), "ancien-x");
  // The label change reached the file even though the password stayed unopenable.
  EXPECT_EQ(Accounts(dir, KEY_HEX).list()[0].label, "renommé");

  // Typing a new password replaces the old sealed value with one under the current key and clears
  // passwordError.
  accounts.update("ab12cd34", {{"password", "nouveau"}});
  EXPECT_EQ(openSealed(passwordOf("ab12cd34"), sealingKey(KEY_HEX)), "nouveau");
  EXPECT_EQ(Accounts(dir, KEY_HEX).list()[0].password, "nouveau");
  EXPECT_TRUE(Accounts(dir, KEY_HEX).list()[0].passwordError.empty());
}

TEST_F(AccountsTest, NoKeyRefusesToWriteAPassword) {
  writeFileAtomic(dir / "accounts.json", R"({"accounts":[]})");
  // An empty key string gives Accounts no sealing key.
  Accounts accounts(dir, "");
  // Without a key a password cannot be sealed, so add throws before touching the file or the list.
  EXPECT_THROW(accounts.add(input("a@x.fr")), std::runtime_error);
  // The file is byte for byte as written, and no demo is added to an existing file.
  EXPECT_EQ(*readFile(dir / "accounts.json"), R"({"accounts":[]})");
  EXPECT_TRUE(accounts.list().empty());
  // An empty password needs no sealing, so the same account is accepted.
  accounts.add(input("a@x.fr", {{"password", ""}}));
  EXPECT_EQ(accounts.list().size(), 1u);
}

TEST_F(AccountsTest, UnparseableFileIsKeptAside) {
  // Unlike a missing file, an unparseable one gives an empty list with no demo account.
  writeFileAtomic(dir / "accounts.json", "{broken");
  Accounts accounts(dir, KEY_HEX);
  EXPECT_TRUE(accounts.list().empty());
  bool kept = false;
  for (auto& entry : std::filesystem::directory_iterator(dir))
    kept |= entry.path().filename().string().rfind("accounts.json.corrupt-", 0) == 0 && *readFile(entry.path()) == "{broken";
  EXPECT_TRUE(kept);
}

TEST(AccountGuesses, Candidates) {
  // Domain matching ignores case and gives a single known-provider guess with SMTP on 465.
  auto gmail = candidates("Someone@GMAIL.com");
  ASSERT_EQ(gmail.size(), 1u);
  EXPECT_EQ(gmail[0].provider, "Gmail");
  EXPECT_EQ(gmail[0].smtp.port, 465);
  EXPECT_TRUE(isGmail("a@googlemail.com"));
  // An unknown domain gives three guesses in this order: mail.<domain> for both servers, then
  // imap. and smtp. prefixes, then the bare domain on 993.
  auto other = candidates("a@b.fr");
  ASSERT_EQ(other.size(), 3u);
  EXPECT_EQ(other[0].provider, "mail.b.fr");
  EXPECT_EQ(other[0].smtp.host, "mail.b.fr");
  EXPECT_EQ(other[1].imap.host, "imap.b.fr");
  EXPECT_EQ(other[1].smtp.host, "smtp.b.fr");
  EXPECT_EQ(other[2].imap.host, "b.fr");
  EXPECT_EQ(other[2].imap.port, 993);
  // With no at sign there is no domain, so the third guess has an empty host.
  EXPECT_EQ(candidates("nodomain")[2].imap.host, "");
}

}  // namespace
}  // namespace bm::core
