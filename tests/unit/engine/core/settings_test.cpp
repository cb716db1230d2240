/*
 * Tests Settings, which serves a fixed schema of 36 entries with defaults, reads mail.json from
 * its directory and saves values converted to each entry's type. The fixture picks a fresh
 * directory without creating it and reads the saved file back as JSON. The tests cover the secret
 * API key, which is stored but never shown, JSON-typed entries that must parse before anything is
 * saved, and files that cannot be parsed or opened, which are kept aside under a corrupt- name
 * instead of being overwritten.
 */
#include "engine/core/settings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/files.h"
#include "common/random.h"

namespace bm::core {
namespace {

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("bm-settings-" + randomHex(12));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  json::object stored() { return parseJson(readFile(dir_ / "mail.json").value()).as_object(); }
  std::filesystem::path dir_;
};

TEST_F(SettingsTest, SchemaHasEveryEntryInOrder) {
  const auto& schema = Settings::schema();
  // The schema's order is fixed, so these indices name specific entries.
  ASSERT_EQ(schema.size(), 36u);
  EXPECT_EQ(schema[0].at("key").as_string(), "pollMinutes");
  EXPECT_EQ(schema[7].at("key").as_string(), "learnedFilter");
  EXPECT_EQ(schema[7].at("default"), true);
  EXPECT_EQ(schema[35].at("key").as_string(), "notifyReview");
  // Entry 20 is a choice entry, the only kind asked here to carry options.
  const auto& auth = schema[20].as_object();
  std::vector<std::string> fields;
  for (auto& kv : auth) fields.emplace_back(kv.key());
  EXPECT_EQ(fields, (std::vector<std::string>{"group", "key", "label", "type", "options", "default", "help"}));
  EXPECT_EQ(schema[12].at("default").as_array().size(), 7u);
  EXPECT_EQ(schema[13].at("default").as_array().size(), 10u);
  EXPECT_EQ(schema[14].at("default").as_object().size(), 8u);
  // Groups need not be contiguous: entry 30 is back in Tri after the group named in the comment.
  EXPECT_EQ(schema[30].at("group").as_string(), "Tri");  // the group comes back after "Claude"
}

TEST_F(SettingsTest, DefaultsWithoutFileAndSecretFlag) {
  // No file exists, so every value is its default.
  Settings s(dir_);
  EXPECT_EQ(s.number("pollMinutes"), 5);
  EXPECT_EQ(s.text("claudeModel"), "sonnet");
  auto view = s.publicView();
  // The view carries a companion Set flag for the secret.
  EXPECT_FALSE(view.at("values").at("anthropicApiKeySet").as_bool());
  EXPECT_EQ(view.at("schema").as_array().size(), 36u);
}

TEST_F(SettingsTest, SecretIsKeptOnEmptySaveAndNeverShown) {
  Settings s(dir_);
  s.save(json::object{{"anthropicApiKey", "sk-test"}});
  // An empty string and then null must both leave the stored secret in place.
  s.save(json::object{{"anthropicApiKey", ""}});
  s.save(json::object{{"anthropicApiKey", nullptr}});
  EXPECT_EQ(s.text("anthropicApiKey"), "sk-test");
  auto view = s.publicView();
  // The view blanks the secret while its flag still says it is set.
  EXPECT_EQ(view.at("values").at("anthropicApiKey").as_string(), "");
  EXPECT_TRUE(view.at("values").at("anthropicApiKeySet").as_bool());
  EXPECT_EQ(stored().at("anthropicApiKey").as_string(), "sk-test");
}

TEST_F(SettingsTest, ConvertsByType) {
  Settings s(dir_);
  // One save covering each conversion rule, with deliberately wrong types.
  s.save(parseJson(R"({"blockedSenders":"alpha\r\n\n beta ","pollMinutes":"10","unknownKey":1,
                       "autoMove":"","claudeEnabled":2,"signature":42,"allowedSenders":[" a ",""," b"],
                       "notifyClient":[1],"notifyOrderChange":{"on":true},"notifyFollowUp":"non",
                       "notifyOrderLate":null,"deleteBlocked":[]})")
             .as_object());
  auto file = stored();
  // List text is split on CRLF or LF, trimmed, and emptied lines are dropped; arrays get the same
  // trimming and dropping.
  EXPECT_EQ(bm::toJson(file.at("blockedSenders")), R"(["alpha","beta"])");
  EXPECT_EQ(bm::toJson(file.at("allowedSenders")), R"(["a","b"])");
  // The numeric text "10" is saved as the number 10.
  EXPECT_EQ(bm::toJson(file.at("pollMinutes")), "10");
  EXPECT_FALSE(file.contains("unknownKey"));
  // An empty string is false and the number 2 true.
  EXPECT_FALSE(file.at("autoMove").as_bool());
  EXPECT_TRUE(file.at("claudeEnabled").as_bool());
  // An array, an object, null and an empty array all give false.
  for (const char* off : {"notifyClient", "notifyOrderChange", "notifyOrderLate", "deleteBlocked"})
    EXPECT_FALSE(file.at(off).as_bool()) << off;
  // Any non-empty string is true, whatever its words say.
  EXPECT_TRUE(file.at("notifyFollowUp").as_bool());
  // A number given for a text entry is saved as its decimal text.
  EXPECT_EQ(file.at("signature").as_string(), "42");
  // The file holds every schema key and no unknown one.
  EXPECT_EQ(file.size(), 36u);
}

TEST_F(SettingsTest, InvalidJsonSettingChangesNothing) {
  Settings s(dir_);
  s.save(json::object{{"pollMinutes", 7}});
  auto before = readFile(dir_ / "mail.json").value();
  // The JSON text entry fails to parse, so the whole save is refused, valid pollMinutes included.
  EXPECT_THROW(s.save(json::object{{"brands", "{not json"}, {"pollMinutes", 9}}), std::runtime_error);
  // The file is untouched byte for byte and the old value stays in memory.
  EXPECT_EQ(readFile(dir_ / "mail.json").value(), before);
  EXPECT_EQ(s.number("pollMinutes"), 7);
  s.save(json::object{{"brands", R"({"acme":["acme.fr"]})"}});
  // Valid JSON text is stored as structure, not as a string.
  EXPECT_EQ(bm::toJson(s.value("brands")), R"({"acme":["acme.fr"]})");
}

TEST_F(SettingsTest, StoredValueReplacesDefaultWholeAndUnknownKeysAreKept) {
  writeFileAtomic(dir_ / "mail.json", R"({"spamKeywords":["x"],"legacy":true})");
  Settings s(dir_);
  // A stored list replaces the default as a whole, with no merging.
  EXPECT_EQ(s.list("spamKeywords"), std::vector<std::string>{"x"});
  s.save(json::object{{"pollMinutes", 3}});
  // A key outside the schema that was already in the file survives a save.
  EXPECT_TRUE(stored().at("legacy").as_bool());
}

TEST_F(SettingsTest, AddToListAppendsOnce) {
  Settings s(dir_);
  s.addToList("blockedSenders", "spam@x.fr");
  s.addToList("blockedSenders", "spam@x.fr");
  // A value already in the list is not appended twice.
  EXPECT_EQ(s.list("blockedSenders"), std::vector<std::string>{"spam@x.fr"});
}

TEST_F(SettingsTest, UnreadableFileIsKeptAside) {
  writeFileAtomic(dir_ / "mail.json", "{oops");
  Settings s(dir_);
  // An unparseable file gives defaults.
  EXPECT_EQ(s.number("pollMinutes"), 5);
  s.save(json::object{{"pollMinutes", 6}});
  size_t aside = 0;
  for (auto& e : std::filesystem::directory_iterator(dir_))
    if (e.path().filename().string().starts_with("mail.json.corrupt-")) {
      ++aside;
      EXPECT_EQ(readFile(e.path()).value(), "{oops");
    }
  // Exactly one corrupt copy, with the original bytes, after a save.
  EXPECT_EQ(aside, 1u);
}

TEST_F(SettingsTest, FileThatCannotBeOpenedIsKeptNotWrittenOver) {
  std::filesystem::create_directories(dir_);
  // A link to itself makes opening fail with a loop.
  std::filesystem::create_symlink("mail.json", dir_ / "mail.json");  // opening it fails
  Settings s(dir_);
  EXPECT_EQ(s.number("pollMinutes"), 5);
  s.save(json::object{{"pollMinutes", 6}});
  std::vector<std::filesystem::path> kept;
  for (auto& e : std::filesystem::directory_iterator(dir_))
    if (e.path().filename().string().starts_with("mail.json.corrupt-")) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  // The link itself was moved aside, not followed, and a real file was written in its place.
  EXPECT_TRUE(std::filesystem::is_symlink(kept[0]));
  EXPECT_EQ(stored().at("pollMinutes"), 6);
}

}  // namespace
}  // namespace bm::core
