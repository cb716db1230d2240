/*
 * Tests the launcher's log: LogRing keeps a bounded run of records with rising ids, strips the
 * 20-byte time prefix from each written line and sets a level from the wording. The shared
 * logRing() and the log file are both fed by logf in one order, and closing the file stops all
 * later writes to it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "common/files.h"
#include "common/text.h"
#include "launcher/log_ring.h"
#include "support/process.h"

using namespace bm::launcher;

namespace {

// 501 writes into 500 slots drop the first record. Ids start at 1, so the oldest left is 2.
// since(n) returns records with ids above n, so since(499) gives ids 500 and 501; a negative n
// gives everything.
TEST(LogRing, KeepsTheLastFiveHundred) {
  LogRing ring;
  for (int i = 1; i <= 501; ++i) ring.write("2026/10/26 22:01:22 message " + std::to_string(i) + "\n");
  auto all = ring.since(0);
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all.front().id, 2);
  EXPECT_EQ(all.front().msg, "message 2");
  EXPECT_EQ(all.back().id, 501);
  EXPECT_EQ(ring.since(499).size(), 2u);
  EXPECT_TRUE(ring.since(501).empty());
  EXPECT_TRUE(ring.since(9000).empty());
  EXPECT_EQ(ring.since(-5).size(), 500u);
}

// A 19-character local timestamp plus "Z" is 20 characters, or 25 with a "+hh:mm" offset. The JSON
// form begins with id and then at.
TEST(LogRing, RecordShape) {
  LogRing ring;
  ring.write("2026/10/26 22:01:22 moteur lancé (pid 1, port 2)\n");
  auto line = ring.since(0).at(0);
  EXPECT_EQ(line.source, "lanceur");
  EXPECT_EQ(line.level, "info");
  // Local time with whole seconds and an offset (or Z).
  EXPECT_TRUE(line.at.size() == 20 || line.at.size() == 25) << line.at;
  EXPECT_EQ(line.at[10], 'T');
  auto json = bm::toJson(toJsonValue(line));
  EXPECT_EQ(json.find("{\"id\":1,\"at\":"), 0u) << json;
}

TEST(LogRing, PrefixRule) {
  struct Case {
    std::string written, msg;
  };
  // The prefix is dropped only when more than 20 bytes are written, and its 20th byte is dropped
  // whatever it is: "…22xy" keeps only "y". Outer whitespace and line ends are trimmed, but inner
  // ones stay.
  const Case cases[] = {
      {"2026/10/26 22:01:22x", "2026/10/26 22:01:22x"},  // exactly 20 bytes: kept whole
      {"2026/10/26 22:01:22xy", "y"},
      {"2026/10/26 22:01:22 x", "x"},
      {"une ligne sans préfixe", "une ligne sans préfixe"},
      {"  2026/10/26 22:01:22 deux\nlignes  \n", "deux\nlignes"},
  };
  for (const auto& c : cases) {
    LogRing ring;
    ring.write(c.written);
    EXPECT_EQ(ring.since(0).at(0).msg, c.msg) << c.written;
  }
}

TEST(LogRing, LevelsFromTheWording) {
  // The table shows the level follows words in the message regardless of case, accented capitals
  // included. A bare "arrêté" stays info, but it is a warning with more context. English system
  // errors stay info.
  const std::pair<const char*, const char*> cases[] = {
      {"Impossible d'écrire", "error"},
      {"erreur de lecture", "error"},
      {"moteur introuvable", "error"},
      {"le moteur s'arrête en boucle (exit status 1) — voir engine.log", "error"},
      {"Relance du moteur", "warn"},
      {"moteur arrêté (exit status 1), relance", "warn"},
      {"processus ARRÊTÉ (signal)", "warn"},
      {"arrêté", "info"},
      {"le port 8765 est occupé par un autre programme : utilisation du port 8766 à la place", "info"},
      {"serveur : accept: Too many open files", "info"},
  };
  for (const auto& [msg, level] : cases) EXPECT_EQ(levelOf(msg), level) << msg;
}

// Lines logged from several threads at once reach the file and the ring whole and in one order,
// and nothing reaches the file once it is closed, even from a thread still logging.
TEST(LauncherLog, OneOrderForFileAndRingAndNothingAfterTheClose) {
  bm::test::TempDir dir;
  auto path = std::filesystem::path(dir.path()) / "mail.log";
  // The ring is shared by the whole test binary, so only records after the last existing id belong
  // to this test.
  auto existing = logRing().since(0);
  std::int64_t before = existing.empty() ? 0 : existing.back().id;
  ASSERT_TRUE(openLogFile(path));
  auto writers = [](int lines) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([t, lines] {
        for (int i = 0; i < lines; ++i) logf("fil {} ligne {}", t, i);
      });
    return threads;
  };
  for (auto& t : writers(100)) t.join();
  std::vector<std::string> inFile, inRing;
  for (const auto& line : bm::splitLines(bm::readFile(path).value_or("")))
    if (!line.empty()) inFile.push_back(line.substr(20));
  for (const auto& line : logRing().since(before)) inRing.push_back(line.msg);
  EXPECT_EQ(inFile.size(), 400u);
  EXPECT_EQ(inFile, inRing);

  // The file is closed while these writers are still running. Its size after they finish must
  // equal its size at the close.
  auto late = writers(300);
  closeLogFile();
  auto closedSize = std::filesystem::file_size(path);
  for (auto& t : late) t.join();
  EXPECT_EQ(std::filesystem::file_size(path), closedSize);
}

}  // namespace
