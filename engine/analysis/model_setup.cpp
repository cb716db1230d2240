/*
 * Manages the local Ollama service and its models for the settings screen. It reports status,
 * starts the service, installs Ollama on Windows, pulls, removes and tests models, and tests the
 * claude::ask path. Installs and pulls run as coroutines spawned on executor_ and are tracked as
 * shared Job entries in jobs_. beginJob merges a request into a running job with the same id, and
 * endJob records how the job ended. Blocking process waits run on detached helper threads, so the
 * event loop never stops.
 */
#include "engine/analysis/model_setup.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <thread>

#include "common/js.h"
#include "common/platform/facilities.h"
#include "common/platform/process_v2.h"
#include "common/regex.h"
#include "common/text.h"
#include "common/time.h"
#include "engine/analysis/claude.h"
#include "engine/analysis/local_model.h"
#include "engine/core/log.h"
#include "engine/net/http_client.h"

namespace bm::analysis::models {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Converts bytes to gibibytes. For example, 4,700,000,000 bytes divided by GIB gives 4.377, which
// roundTenth turns into 4.4.
constexpr double GIB = 1024.0 * 1024.0 * 1024.0;
// The prompt that testLocal and testClaude send; a short reply keeps the measured time close to
// the model's start-up and first-token cost.
const char* const TEST_PROMPT = "Réponds uniquement par le mot OK.";
// Ollama's published Windows installer, and the publisher its code signature must name.
const char* const INSTALLER_URL = "https://ollama.com/download/OllamaSetup.exe";
const char* const INSTALLER_PUBLISHER = "Ollama Inc.";
// Shown to Linux users as text; nothing runs it.
const char* const LINUX_INSTALL = "curl -fsSL https://ollama.com/install.sh | sh";
// No progress line of Ollama comes near this; a longer one is not a progress line.
constexpr size_t MAX_LINE_BYTES = 1024 * 1024;
// Five hops are followed. At a sixth redirect the 3xx response falls through to the status check
// and the download fails.
constexpr int MAX_REDIRECTS = 5;

bool onWindows() { return std::string_view(platform::osName()) == "windows"; }

// For example, 4.377 × 10 = 43.77, which rounds to 44 and gives 4.4.
double roundTenth(double value) { return std::round(value * 10) / 10; }

long long msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// One request to Ollama's API; nothing when it fails or answers with an error status.
Task<std::optional<json::value>> askOllama(std::string path, std::chrono::milliseconds limit) {
  net::HttpRequest request;
  request.timeout = limit;
  try {
    // ollamaUrl sits inside the try, so a refused OLLAMA_HOST also yields nothing.
    request.url = local::ollamaUrl(path);
    net::HttpResponse response = co_await net::fetch(std::move(request));
    // An error status and any exception give the same empty result, so callers cannot tell a
    // stopped service from a refused address.
    if (!response.ok()) co_return std::nullopt;
    co_return parseJson(response.body);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

Task<std::optional<std::string>> ollamaVersion(std::chrono::milliseconds limit) {
  auto answer = co_await askOllama("/api/version", limit);
  // Any object reply counts as a version answer, and status() treats that as running.
  if (!answer || !answer->is_object()) co_return std::nullopt;
  co_return stringMember(answer->get_object(), "version");
}

// Reads the models list of /api/tags. A missing or malformed reply gives an empty list, entries
// that are not objects are skipped, and a missing or non-finite size shows as 0.
json::array installedModels(const std::optional<json::value>& tags) {
  json::array models;
  if (!tags || !tags->is_object()) return models;
  const json::value* list = member(tags->get_object(), "models");
  if (!list || !list->is_array()) return models;
  for (const auto& entry : list->get_array()) {
    if (!entry.is_object()) continue;
    const json::object& m = entry.get_object();
    const json::value* size = member(m, "size");
    double bytes = size ? toNumber(*size) : 0;
    models.push_back(json::object{{"name", stringMember(m, "name")},
                                  {"sizeGB", numberValue(std::isfinite(bytes) ? roundTenth(bytes / GIB) : 0)},
                                  {"modified", stringMember(m, "modified_at")}});
  }
  return models;
}

// No timeout is set here. runPull and testLocal set their own, and remove keeps the request's
// default.
net::HttpRequest ollamaRequest(std::string method, std::string path, const json::object& body) {
  net::HttpRequest request;
  request.method = std::move(method);
  request.url = local::ollamaUrl(path);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = toJson(body);
  return request;
}

// Waits on a helper thread for a process to end, without holding up the loop.
Task<platform::ExitResult> exitOf(std::shared_ptr<platform::Process> process) {
  auto executor = co_await asio::this_coro::executor;
  // A timer that never expires serves as a wake-up signal. The helper thread posts to the
  // executor, stores the result and cancels the timer there, so the result is written on the loop
  // before the coroutine resumes.
  auto ended = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  auto result = std::make_shared<platform::ExitResult>();
  // The shared pointers keep the process, the timer and the result alive for the detached thread,
  // even if the coroutine goes away first.
  std::thread([process, executor, ended, result] {
    platform::ExitResult r = process->wait();
    asio::post(executor, [ended, result, r] {
      *result = r;
      ended->cancel();
    });
  }).detach();
  boost::system::error_code cancelled;
  // Cancellation is the expected way to wake, so the error code is captured rather than thrown.
  co_await ended->async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
  co_return *result;
}

// Reads a stream of JSON lines handed over in pieces: lines end at line feeds (which never occur
// inside a UTF-8 sequence, so pieces may cut characters anywhere), are trimmed, and empty ones skipped.
class LineReader {
 public:
  explicit LineReader(std::function<void(const json::object&)> onLine) : onLine_(std::move(onLine)) {}

  // Each complete line is handed to take, and the rest waits for the next piece. For example, the
  // pieces {"a":1}\n{"b and ":2}\n give two lines.
  void add(std::string_view piece) {
    size_t start = 0;
    for (size_t end; (end = piece.find('\n', start)) != std::string_view::npos; start = end + 1) {
      pending_.append(piece.substr(start, end - start));
      take();
    }
    pending_.append(piece.substr(start));
    // The limit applies only to a line still waiting for its line feed.
    if (pending_.size() > MAX_LINE_BYTES) throw std::runtime_error("Ollama : ligne de réponse trop longue");
  }
  // Flushes a last line that has no trailing line feed.
  void finish() { take(); }

 private:
  void take() {
    // Bytes are made valid UTF-8 before trimming and parsing.
    std::string line = trim(toValidUtf8(pending_));
    pending_.clear();
    if (line.empty()) return;
    json::value parsed = parseJson(line);
    // A line that is not an object reaches the callback as an empty object, so it changes nothing.
    onLine_(parsed.is_object() ? parsed.get_object() : json::object());
  }

  std::function<void(const json::object&)> onLine_;
  std::string pending_;
};

}  // namespace

// The last qwen2.5 entry of CATALOG whose minRamGB fits wins, so CATALOG's order decides among the
// fitting ones. When none fits, the smallest model is the answer.
std::string recommendedFor(double ramGB) {
  std::string best = "qwen2.5:1.5b";
  for (const auto& entry : CATALOG)
    if (entry.name.starts_with("qwen2.5") && entry.minRamGB <= ramGB) best = entry.name;
  return best;
}

bool validModelName(std::string_view name) {
  // Accepts 1 to 80 word characters, dots, hyphens, colons or slashes. "library/model:7b" passes;
  // spaces or quotes fail.
  static const Regex form(R"(^[\w.\-:\/]{1,80}$)");
  return form.test(name);
}

json::object Job::toJson() const {
  json::object o{{"id", id},
                 {"kind", kind},
                 {"label", label},
                 {"state", state},
                 {"status", status},
                 {"percent", percent ? json::value(*percent) : json::value(nullptr)},
                 {"startedAt", startedAt}};
  // The error key appears only on a failed job.
  if (!error.empty()) o["error"] = error;
  return o;
}

ModelSetup::ModelSetup(Executor executor, core::Settings& settings)
    : ModelSetup(std::move(executor), settings, Limits{}) {}

ModelSetup::ModelSetup(Executor executor, core::Settings& settings, Limits limits)
    : executor_(std::move(executor)), settings_(settings), limits_(limits) {}

// The usual install places are checked first, then the search path. The error_code makes an
// unreadable place count as absent instead of throwing.
std::optional<std::filesystem::path> ModelSetup::ollamaExe() {
  std::vector<std::filesystem::path> candidates;
  if (onWindows()) {
    if (const char* local = std::getenv("LOCALAPPDATA"); local && *local)
      candidates.push_back(std::filesystem::path(local) / "Programs" / "Ollama" / "ollama.exe");
    if (const char* programs = std::getenv("ProgramFiles"); programs && *programs)
      candidates.push_back(std::filesystem::path(programs) / "Ollama" / "ollama.exe");
  } else {
    candidates = {"/usr/local/bin/ollama", "/usr/bin/ollama"};
  }
  std::error_code ec;
  for (const auto& candidate : candidates)
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  // Then the search path, as the system's command locator reads it.
  auto found = boost::process::v2::environment::find_executable("ollama");
  if (!found.empty()) return std::filesystem::path(found.native());
  return std::nullopt;
}

bool ModelSetup::claudeCliAvailable() { return !boost::process::v2::environment::find_executable("claude").empty(); }

json::array ModelSetup::jobs() const {
  json::array list;
  for (const auto& job : jobs_) list.push_back(job->toJson());
  return list;
}

Task<json::object> ModelSetup::status() {
  // The && operator awaits both requests at once, each bounded to 2.5 seconds, so a stopped
  // service costs one wait, not two.
  auto [version, tags] = co_await (ollamaVersion(2500ms) && askOllama("/api/tags", 2500ms));
  const bool running = version.has_value();
  // Installed means the service answers or an executable is found, so a running service started
  // from elsewhere still counts as installed.
  json::object ollama{{"installed", running || ollamaExe().has_value()},
                      {"running", running},
                      {"version", version ? json::value(*version) : json::value(nullptr)}};
  // Where mail text goes for analysis: this machine, or nowhere when OLLAMA_HOST names another.
  try {
    ollama["address"] = local::ollamaUrl("");
  } catch (const local::Unavailable& e) {
    ollama["address"] = nullptr;
    ollama["refused"] = e.what();
  }
  const double ramGB = roundTenth(static_cast<double>(platform::physicalMemoryBytes()) / GIB);
  json::array catalog;
  for (const auto& entry : CATALOG)
    catalog.push_back(json::object{{"name", entry.name},
                                   {"label", entry.label},
                                   {"sizeGB", numberValue(entry.sizeGB)},
                                   {"minRamGB", numberValue(entry.minRamGB)},
                                   {"note", entry.note},
                                   {"fits", ramGB >= entry.minRamGB}});
  // Windows is reported as "win32"; other systems report their osName.
  co_return json::object{
      {"platform", onWindows() ? std::string("win32") : std::string(platform::osName())},
      {"ramGB", numberValue(ramGB)},
      {"ollama", std::move(ollama)},
      {"models", installedModels(tags)},
      {"catalog", std::move(catalog)},
      {"recommended", recommendedFor(ramGB)},
      {"jobs", jobs()},
      {"claudeCli", claudeCliAvailable()}};
}

Task<> ModelSetup::start() {
  // A service that already answers is left as it is.
  if (co_await ollamaVersion(2500ms)) co_return;
  auto program = ollamaExe();
  if (!program) throw std::runtime_error("Ollama n'est pas installé");
  core::log("info", "modèle local", "démarrage du service Ollama");
  platform::ProcessLaunch launch;
  launch.program = *program;
  launch.args = {"serve"};
  launch.discardOutput = true;
  std::shared_ptr<platform::Process> service = platform::startProcess(launch);
  // Not waited for here: the service outlives the engine. A helper thread reaps it when it ends.
  std::thread([service] { service->wait(); }).detach();
  // The service is polled startTries times, startPoll apart, with one second allowed for each
  // answer, before giving up.
  for (int attempt = 0; attempt < limits_.startTries; ++attempt) {
    co_await sleepFor(limits_.startPoll);
    if (co_await ollamaVersion(1000ms)) co_return;
  }
  throw std::runtime_error("Ollama ne répond pas après son démarrage");
}

std::shared_ptr<Job> ModelSetup::beginJob(const std::string& id, const std::string& kind, const std::string& label,
                                          bool& created) {
  // A running job with the same id is returned unchanged, with created false. A finished or failed
  // one is replaced in place and keeps its position in the list.
  auto same = std::find_if(jobs_.begin(), jobs_.end(), [&](const auto& j) { return j->id == id; });
  created = !(same != jobs_.end() && (*same)->state == "running");
  if (!created) return *same;
  auto job = std::make_shared<Job>();
  job->id = id;
  job->kind = kind;
  job->label = label;
  job->startedAt = isoNow();
  if (same != jobs_.end()) *same = job;
  else jobs_.push_back(job);
  return job;
}

// On failure the percent is kept where it stopped; only success sets 100.
void ModelSetup::endJob(Job& job, const std::exception_ptr& failure) {
  if (!failure) {
    job.state = "done";
    job.percent = 100;
    job.status = "terminé";
    core::log("info", "modèle local", job.label + " : terminé");
    return;
  }
  job.state = "error";
  job.error = core::errorText(failure);
  job.status = "échec";
  core::log("error", "modèle local", job.label + " : " + job.error);
}

json::object ModelSetup::installOllama() {
  bool created = false;
  auto job = beginJob("install", "install", "Installation d'Ollama", created);
  if (created)
    asio::co_spawn(executor_, runInstall(job), [this, job](std::exception_ptr failure) { endJob(*job, failure); });
  // Returns a snapshot at once while the job goes on in the background.
  return job->toJson();
}

Task<> ModelSetup::runInstall(std::shared_ptr<Job> job) {
  if (!onWindows())
    throw std::runtime_error(std::string("Installation automatique prévue pour Windows. Sous Linux : ") + LINUX_INSTALL);

  job->status = "téléchargement";
  const std::filesystem::path setup = std::filesystem::temp_directory_path() / "OllamaSetup.exe";
  // Deletes the installer on every exit from runInstall: success, failure or a rejected signature.
  struct Removal {
    std::filesystem::path file;
    ~Removal() {
      std::error_code ignored;
      std::filesystem::remove(file, ignored);
    }
  } removal{setup};

  std::string url = INSTALLER_URL;
  for (int hop = 0;; ++hop) {
    // Each hop truncates the file, so a redirect's body never stays in front of the installer's.
    std::ofstream out(setup, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("téléchargement : impossible d'écrire " + setup.string());
    net::HttpRequest request;
    request.url = url;
    // The stall limit measures silence, not total time, and the body size is unlimited, so a slow
    // but steady download completes.
    request.timeout = limits_.stall;
    request.limit = net::TimeLimit::inactivity;
    request.maxBodyBytes = std::numeric_limits<size_t>::max();
    std::optional<std::uint64_t> length;
    std::uint64_t received = 0;
    bool redirected = false;
    request.onHead = [&](unsigned status, std::optional<std::uint64_t> announced) {
      redirected = status >= 300 && status < 400;
      length = announced;
    };
    request.onBody = [&](std::string_view piece) {
      // A redirect's body is dropped; only the final response is written.
      if (redirected) return;
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
      if (!out) throw std::runtime_error("téléchargement : écriture impossible dans " + setup.string());
      received += piece.size();
      // The download fills 0 to 90 percent. For example, 50 MB received of 100 MB gives 45; the
      // later steps set 92, 97 and then 100.
      if (length && *length > 0)
        job->percent = static_cast<int>(std::lround(static_cast<double>(received) / static_cast<double>(*length) * 90));
    };
    net::HttpResponse response = co_await net::fetch(std::move(request));
    std::string_view location = response.header("location");
    if (redirected && !location.empty() && hop < MAX_REDIRECTS) {
      boost::urls::url next;
      auto base = boost::urls::parse_uri(url);
      auto ref = boost::urls::parse_uri_reference(location);
      // A relative Location is resolved against the current URL, and only https targets are
      // followed.
      if (!base || !ref || boost::urls::resolve(*base, *ref, next).has_error() || next.scheme() != "https")
        throw std::runtime_error("téléchargement : redirection refusée");
      url = std::string(next.buffer());
      continue;
    }
    // Success needs an ok status and at least one byte written.
    if (!response.ok() || received == 0) throw std::runtime_error("téléchargement : HTTP " + std::to_string(response.status));
    out.close();
    // Closing flushes the file, so a write error that only appears at flush time is caught here.
    if (!out) throw std::runtime_error("téléchargement : écriture impossible dans " + setup.string());
    break;
  }

  // Downloaded code runs only when it is Ollama's own, as its signature proves.
  try {
    platform::verifyPublisher(setup, INSTALLER_PUBLISHER);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("installateur Ollama refusé : ") + e.what());
  }

  job->status = "installation d'Ollama (quelques instants)";
  job->percent = 92;
  platform::ProcessLaunch launch;
  launch.program = setup;
  launch.args = {"/SILENT", "/NORESTART"};
  launch.discardOutput = true;
  // exitOf waits on a helper thread, so the loop keeps serving during installation.
  platform::ExitResult result = co_await exitOf(std::shared_ptr<platform::Process>(platform::startProcess(launch)));
  // Both a zero exit code and ok() are required.
  if (result.code != 0 || !result.ok()) throw std::runtime_error("installateur Ollama : code " + std::to_string(result.code));

  job->status = "démarrage du service";
  job->percent = 97;
  // The job ends only once the new service answers.
  co_await start();
}

json::object ModelSetup::pull(const std::string& model) {
  // The name is checked before a job is made, so an invalid name creates no job entry.
  if (!validModelName(model)) throw std::runtime_error("nom de modèle invalide");
  bool created = false;
  auto job = beginJob("pull:" + model, "pull", "Téléchargement de " + model, created);
  if (created)
    asio::co_spawn(executor_, runPull(job, model), [this, job](std::exception_ptr failure) { endJob(*job, failure); });
  return job->toJson();
}

Task<> ModelSetup::runPull(std::shared_ptr<Job> job, std::string model) {
  // The service is started first if it is not already answering.
  co_await start();
  net::HttpRequest request = ollamaRequest("POST", "/api/pull", json::object{{"model", model}, {"stream", true}});
  // A stream that goes silent ends the job rather than leaving it running.
  request.timeout = limits_.stall;
  request.limit = net::TimeLimit::inactivity;
  request.maxBodyBytes = std::numeric_limits<size_t>::max();
  bool received = false;
  LineReader lines([&job](const json::object& line) {
    // An error line in the stream aborts the pull with Ollama's message.
    if (const json::value* error = member(line, "error"); error && !error->is_null())
      throw std::runtime_error(error->is_string() ? std::string(error->get_string()) : toText(*error));
    if (const json::value* status = member(line, "status"); status && status->is_string())
      job->status = std::string(status->get_string());
    const json::value* total = member(line, "total");
    const json::value* completed = member(line, "completed");
    double t = total ? toNumber(*total) : 0;
    double c = completed ? toNumber(*completed) : NAN;
    // Percent comes from completed over total. For example, 1.2e9 of 4.8e9 gives 25. A line
    // without completed reads as NaN and leaves the percent unchanged.
    if (std::isfinite(t) && t != 0 && std::isfinite(c)) job->percent = static_cast<int>(std::lround(c / t * 100));
  });
  request.onHead = [](unsigned status, std::optional<std::uint64_t>) {
    // A non-2xx status fails at the head, before any body is read.
    if (status < 200 || status >= 300) throw std::runtime_error("Ollama : HTTP " + std::to_string(status));
  };
  request.onBody = [&](std::string_view piece) {
    received = true;
    lines.add(piece);
  };
  net::HttpResponse response = co_await net::fetch(std::move(request));
  // With no body at all, no progress line ever came, so the call fails with the status.
  if (!received) throw std::runtime_error("Ollama : HTTP " + std::to_string(response.status));
  lines.finish();
}

Task<> ModelSetup::remove(const std::string& model) {
  // Does not start the service; it fails while Ollama is down.
  net::HttpRequest request = ollamaRequest("DELETE", "/api/delete", json::object{{"model", model}});
  net::HttpResponse response = co_await net::fetch(std::move(request));
  if (!response.ok()) throw std::runtime_error("Ollama : HTTP " + std::to_string(response.status));
  core::log("info", "modèle local", "modèle supprimé : " + model);
}

Task<json::object> ModelSetup::testLocal(const std::string& model) {
  co_await start();
  json::object body{{"model", model}, {"prompt", TEST_PROMPT}, {"stream", false}};
  // num_predict 8 keeps the reply short, so the timing mostly reflects loading and the first
  // tokens.
  body["options"] = json::object{{"temperature", 0}, {"num_predict", 8}};
  net::HttpRequest request = ollamaRequest("POST", "/api/generate", body);
  request.timeout = 180000ms;
  auto began = Clock::now();
  net::HttpResponse response = co_await net::fetch(std::move(request));
  // The body is read before the status check, so Ollama's error message can be reported.
  json::object answer = response.bodyObject();
  if (!response.ok()) {
    const json::value* error = member(answer, "error");
    throw std::runtime_error(error && truthy(*error) ? toText(*error)
                                                     : "Ollama : HTTP " + std::to_string(response.status));
  }
  auto ms = msSince(began);
  core::log("info", "modèle local", "test " + model + " : " + std::to_string(ms) + " ms");
  co_return json::object{{"ok", true}, {"ms", ms}, {"answer", trim(stringMember(answer, "response"))}};
}

Task<json::object> ModelSetup::testClaude(const std::string& model) {
  claude::Options options;
  options.model = model;
  options.timeout = 30000ms;
  auto began = Clock::now();
  std::string answer = co_await claude::ask(settings_.load(), TEST_PROMPT, std::move(options));
  // The reply is cut to 40 characters for display.
  co_return json::object{{"ok", true}, {"ms", msSince(began)}, {"answer", claude::clip(answer, 40)}};
}

}  // namespace bm::analysis::models
