#include <gtest/gtest.h>

#include "launcher/log_ring.h"

using namespace bm::launcher;

namespace {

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

}  // namespace
