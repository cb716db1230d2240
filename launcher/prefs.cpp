/*
 * Reads, checks and writes the launcher's preferences and answers its local endpoints. loadPrefs
 * lays launcher.json's well-typed members over the defaults and resets an out-of-range port.
 * putPrefs, under mu_, decodes a request strictly into a copy and checks port and theme. It then
 * writes the file atomically, calls the autostart hook only when that flag changed, and only then
 * replaces prefs_. state reads a copy of prefs_ under the same lock, and logs serves the ring's
 * records newer than a given id.
 */
#include "launcher/prefs.h"

#include <charconv>

#include "common/files.h"
#include "common/platform/facilities.h"
#include "common/text.h"
#include "launcher/front_door.h"
#include "launcher/log_ring.h"

namespace bm::launcher {

namespace {

// A longer body is cut here, so a JSON object running past the cut never completes and gets a 400.
constexpr size_t PREFS_BODY_LIMIT = 65536;

// Thrown by strict decoding and caught in putPrefs, turning any unreadable body into one 400
// answer.
struct BadPrefs {};

// Applies the object's members to `prefs`. A member of the wrong type is skipped when `lenient`,
// otherwise it fails the whole decoding.
void applyMembers(Prefs& prefs, const json::object& object, bool lenient) {
  for (const auto& [key, value] : object) {
    // Keys match in any case, so "OpenAtStart" and "OPENATSTART" both set openAtStart; unknown
    // keys are ignored in both modes, and of two keys differing only in case the later one wins.
    std::string name = toLowerAscii(key);
    auto setBool = [&](bool& field) {
      if (value.is_bool()) field = value.get_bool();
      else if (!lenient) throw BadPrefs{};
    };
    if (name == "theme") {
      if (value.is_string()) prefs.theme = std::string(value.get_string());
      else if (!lenient) throw BadPrefs{};
    } else if (name == "mono") {
      setBool(prefs.mono);
    } else if (name == "openatstart") {
      setBool(prefs.openAtStart);
    } else if (name == "appwindow") {
      setBool(prefs.appWindow);
    } else if (name == "autostart") {
      setBool(prefs.autostart);
    } else if (name == "port") {
      // Any integer is stored as is and the range is checked later by validPort; a uint64 above
      // INT64_MAX, or a number like 8765.0, counts as the wrong type.
      if (value.is_int64()) prefs.port = value.get_int64();
      else if (value.is_uint64() && value.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        prefs.port = static_cast<std::int64_t>(value.get_uint64());
      else if (!lenient) throw BadPrefs{};
    }
  }
}

// Preferences take only 1024-65535, while -port on the command line takes 0-65535.
bool validPort(std::int64_t port) { return port >= 1024 && port <= 65535; }

bool validTheme(const std::string& theme) {
  // At most 30 bytes, with no space, quote or angle bracket; an empty theme passes.
  return theme.size() <= 30 && theme.find_first_of(" \"'<>") == std::string::npos;
}

// Go's strconv.Atoi: an optional sign and decimal digits; anything else (or too large) is 0.
std::int64_t parseSince(std::string_view text) {
  std::int64_t value = 0;
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // An empty or missing since, "abc", "-" or an overflowing value all give 0, which is older than
  // every record, so the whole ring is returned.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return 0;
  return value;
}

}  // namespace

json::object toJsonValue(const Prefs& p) {
  return {{"theme", p.theme}, {"mono", p.mono},           {"openAtStart", p.openAtStart},
          {"appWindow", p.appWindow}, {"autostart", p.autostart}, {"port", p.port}};
}

std::string prefsFileText(const Prefs& prefs) {
  std::string text = "{";
  bool first = true;
  for (const auto& [key, value] : toJsonValue(prefs)) {
    // The separator goes before each member, so the last one has no trailing comma.
    text += first ? "\n" : ",\n";
    first = false;
    text += "  " + jsonText(json::string(key)) + ": " + jsonText(value);
  }
  return text + "\n}";
}

Prefs loadPrefs(const std::filesystem::path& path) {
  Prefs prefs;
  if (auto content = readFile(path)) {
    boost::system::error_code ec;
    json::value value = json::parse(*content, ec);
    if (!ec && value.is_object()) applyMembers(prefs, value.get_object(), true);
  }
  // A missing file, bad JSON or an out-of-range port all fall back here: port 80 in the file
  // becomes 8765.
  if (!validPort(prefs.port)) prefs.port = 8765;
  return prefs;
}

AppState::AppState(std::filesystem::path dataDir, Prefs prefs, int port, int wantedPort, SetAutostart setAutostart)
    : dataDir_(std::move(dataDir)),
      port_(port),
      wantedPort_(wantedPort),
      setAutostart_(std::move(setAutostart)),
      prefs_(std::move(prefs)) {}

void AppState::registerRoutes(RouteTable& routes) {
  routes.add("/_state", {"GET", "HEAD"}, [this](const Request&) { return state(); });
  routes.add("/_prefs", {"PUT"}, [this](const Request& req) { return putPrefs(req.body()); });
  routes.add("/_ai-setup-done", {"POST"}, [this](const Request&) { return aiSetupDone(); });
  routes.add("/_logs", {"GET", "HEAD"}, [this](const Request& req) { return logs(queryParam(req, "since")); });
}

Response AppState::state() {
  Prefs prefs;
  {
    std::lock_guard lock(mu_);
    prefs = prefs_;
  }
  std::error_code ec;
  // A stat error counts as no flag, so aiSetupPending is true only when the file is known to
  // exist.
  bool flag = std::filesystem::exists(std::filesystem::status(aiFlag(), ec));
  return writeJSON(json::object{{"aiSetupPending", flag && !ec},
                                {"dataDir", dataDir_.string()},
                                {"os", platform::osName()},
                                {"port", port_},
                                {"prefs", toJsonValue(prefs)},
                                {"version", BM_VERSION},
                                {"wantedPort", wantedPort_}});
}

Response AppState::putPrefs(std::string_view body) {
  std::lock_guard lock(mu_);
  // Working on a copy means a rejected or unsaved body leaves prefs_ unchanged; the lock stays
  // held through the write and the hook, so two PUTs cannot interleave.
  Prefs next = prefs_;
  try {
    // One JSON value from at most 64 KiB; what follows it is not read.
    json::stream_parser parser;
    boost::system::error_code ec;
    std::string_view head = body.substr(0, PREFS_BODY_LIMIT);
    parser.write_some(head.data(), head.size(), ec);
    // finish is needed for a bare top-level number, whose end the parser cannot see from the bytes
    // alone.
    if (!ec && !parser.done()) parser.finish(ec);
    if (ec || !parser.done()) throw BadPrefs{};
    json::value value = parser.release();
    if (!value.is_object()) throw BadPrefs{};
    applyMembers(next, value.get_object(), false);
  } catch (const BadPrefs&) {
    return jsonError(400, "réglages illisibles");
  }
  if (!validPort(next.port)) return jsonError(400, "port invalide (1024-65535)");
  if (!validTheme(next.theme)) return jsonError(400, "thème invalide");
  try {
    writeFileAtomic(prefsPath(), prefsFileText(next), 0600);
  } catch (const std::exception&) {
    return jsonError(500, "enregistrement impossible");
  }
  // The hook runs only on a change, and its failure is only logged: the file already holds the new
  // value, and prefs_ takes it too.
  if (next.autostart != prefs_.autostart) {
    try {
      setAutostart_(next.autostart);
    } catch (const std::exception& e) {
      logf("démarrage automatique : {}", e.what());
    }
  }
  prefs_ = next;
  return writeJSON(toJsonValue(next));
}

Response AppState::aiSetupDone() {
  std::error_code ec;
  // Removing a flag that is already gone is not treated as an error; the answer is 204 either way.
  std::filesystem::remove(aiFlag(), ec);
  return emptyAnswer(204);
}

Response AppState::logs(std::string_view since) {
  json::array lines;
  for (const auto& line : logRing().since(parseSince(since))) lines.push_back(toJsonValue(line));
  return writeJSON(lines);
}

}  // namespace bm::launcher
