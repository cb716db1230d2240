/*
 * Tests parseOptions, the launcher's command-line parser: the accepted spellings of the port,
 * no-browser and data options, and the refusals and help requests. Both of those end by throwing
 * OptionsExit with a status and a usage message.
 */
#include <gtest/gtest.h>

#include "launcher/options.h"

using namespace bm::launcher;

namespace {

// One accepted command line and the fields parseOptions must fill from it; portGiven records an
// explicit port even when it equals the default.
struct Accepted {
  std::vector<std::string> args;
  int port;
  bool portGiven;
  bool noBrowser;
  std::string data;
};

TEST(Options, AcceptedForms) {
  // One or two dashes work, with the value attached by "=" or given as the next argument. A flag
  // takes a value only when attached. Parsing stops at the first non-option, "--" or "-", and a
  // repeated option keeps its last value.
  const Accepted cases[] = {
      {{}, 8765, false, false, ""},
      {{"--port", "8765"}, 8765, true, false, ""},  // equal to the default, still given
      {{"-port=9000"}, 9000, true, false, ""},
      {{"--port=9000", "-no-browser"}, 9000, true, true, ""},
      {{"--no-browser=false"}, 8765, false, false, ""},
      {{"-no-browser=true", "--data", "/tmp/x y"}, 8765, false, true, "/tmp/x y"},
      {{"--data=", "--port", "1"}, 1, true, false, ""},
      {{"-port", "9000", "rest", "--port", "bad"}, 9000, true, false, ""},  // stops at "rest"
      {{"--", "--port", "bad"}, 8765, false, false, ""},
      {{"-", "--port", "bad"}, 8765, false, false, ""},
      {{"-port", "1", "-port", "2"}, 2, true, false, ""},
  };
  for (const auto& c : cases) {
    Options o = parseOptions(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(o.port, c.port);
    EXPECT_EQ(o.portGiven, c.portGiven);
    EXPECT_EQ(o.noBrowser, c.noBrowser);
    EXPECT_EQ(o.data, c.data);
  }
}

TEST(Options, RefusalsPrintUsageWithStatusTwo) {
  // Unknown names, missing or non-numeric values, ports outside 0-65535 such as 70000 and -1, a
  // bad boolean, three dashes and an empty name all end with status 2 and the usage text.
  const std::vector<std::vector<std::string>> cases = {
      {"--nope"}, {"-port"}, {"--port", "huit"}, {"--port=70000"}, {"--port=-1"},
      {"-no-browser=peut-être"}, {"---port=1"}, {"-=1"}, {"--data"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    try {
      parseOptions(args);
      ADD_FAILURE() << "accepted";
    } catch (const OptionsExit& exit) {
      EXPECT_EQ(exit.status, 2);
      EXPECT_NE(exit.message.find("ne pas ouvrir le navigateur"), std::string::npos);
    }
  }
}

TEST(Options, HelpEndsWithStatusZero) {
  // All three help spellings end with status 0, and the text names the default port 8765.
  for (const char* help : {"-h", "--help", "-help"}) {
    try {
      parseOptions({help});
      ADD_FAILURE() << help;
    } catch (const OptionsExit& exit) {
      EXPECT_EQ(exit.status, 0);
      EXPECT_NE(exit.message.find("port local de l'interface (127.0.0.1)"), std::string::npos);
      EXPECT_NE(exit.message.find("8765"), std::string::npos);
    }
  }
}

}  // namespace
