/*
 * Runs the engine program as a supervised child process on a loopback port and restarts it when it
 * stops. `start` either takes the given program or writes the embedded image to a file named by
 * its hash, then hands the path to a thread running `supervise`. Each run gets a fresh port and
 * token and is started with its output going to engine.log. The run then publishes its process,
 * port and `Forwarder` under `mu_` and blocks until the process exits. `stop` sets `stopping_`
 * under the same lock, so the loop stops restarting and `stop` can end the current process.
 * `problem` reports the last failure text kept by `setWhy`.
 */
#include "launcher/supervisor.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <fstream>

#include "common/files.h"
#include "common/random.h"
#include "common/text.h"
#include "launcher/forwarder.h"
#include "launcher/log_ring.h"

namespace bm::launcher {

namespace {

// Compares the file's size first, then reads it in 64 KiB chunks against the image. A missing
// file, a size error or a short read all count as different. For example, a 100000-byte image is
// compared in chunks of 65536 and 34464 bytes.
bool sameContent(const std::filesystem::path& path, std::string_view image) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec || size != image.size()) return false;
  std::ifstream in(path, std::ios::binary);
  char buffer[65536];
  size_t offset = 0;
  while (offset < image.size()) {
    size_t want = std::min(sizeof buffer, image.size() - offset);
    if (!in.read(buffer, static_cast<std::streamsize>(want))) return false;
    if (std::string_view(buffer, want) != image.substr(offset, want)) return false;
    offset += want;
  }
  return true;
}

// A run that ends within 60 s of its start counts as quick. Five quick runs in a row end the
// supervision.
constexpr auto QUICK_RUN = std::chrono::seconds(60);
constexpr int QUICK_RUNS_BEFORE_GIVING_UP = 5;

}  // namespace

std::filesystem::path extractEngine(const std::filesystem::path& dataDir, std::string_view image) {
  auto folder = dataDir / "engine";
  ensureDir(folder, 0700);
  // The name is "engine-", then the first 12 hex digits of the image's SHA-256, then the
  // platform's executable suffix. A changed image therefore gets a new file instead of overwriting
  // one that may still be running.
  std::string name = "engine-" + toHex(sha256(image)).substr(0, 12) + platform::executableSuffix();
  auto path = folder / name;
  // A native engine must be executable by its owner.
  if (!sameContent(path, image)) writeFileAtomic(path, image, 0700);

  std::vector<std::filesystem::path> others;
  size_t matches = 0;
  std::error_code ec;
  // If the folder cannot be listed, `ec` is set and the loop does not run, so nothing is removed.
  // Removal errors are also ignored through `ec`.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::string entryName = entry.path().filename().string();
    if (!startsWith(entryName, "engine-") || !endsWith(entryName, platform::executableSuffix())) continue;
    ++matches;
    if (entryName != name) others.push_back(entry.path());
  }
  // The file for `name` was just written, so more than one match means `others` holds older
  // images.
  if (matches > 1)
    for (const auto& other : others) std::filesystem::remove(other, ec);
  return path;
}

// Binding to port 0 lets the system choose a port. The acceptor closes when it goes out of scope
// on return, so the engine binds the port later. A failed open or bind throws; `supervise` catches
// this as `std::exception`.
int freePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io);
  boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol());
  acceptor.bind(endpoint);
  return acceptor.local_endpoint().port();
}

Engine::Engine(std::filesystem::path dataDir, std::string key) : dataDir_(std::move(dataDir)), key_(std::move(key)) {}

// Ends the restart pause and joins the thread. Only `stop` closes and kills a running process.
Engine::~Engine() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
}

// A non-empty `source.program` takes precedence over the image. On extraction failure no thread
// starts, `proxy()` stays null and `problem()` returns the extraction message.
void Engine::start(const EngineSource& source) {
  std::filesystem::path program = source.program;
  if (program.empty()) {
    try {
      program = extractEngine(dataDir_, source.image);
    } catch (const std::exception& e) {
      setWhy(std::string("extraction du moteur impossible : ") + e.what());
      return;
    }
    // Hashing and comparing read the whole image; its pages are not needed any more.
    platform::releasePages(source.image.data(), source.image.size());
  }
  // The thread captures `this`, so the thread has to be joined through `stop` or the destructor
  // before the object goes away.
  thread_ = std::thread([this, program] { supervise(program); });
}

void Engine::supervise(std::filesystem::path program) {
  int quickRuns = 0;
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    // Failing to find a port ends supervision for good, not just this run.
    int port;
    try {
      port = freePort();
    } catch (const std::exception& e) {
      setWhy(std::string("aucun port libre : ") + e.what());
      return;
    }
    // A fresh secret for each run: only this launcher can reach the engine's routes.
    std::string token = randomHex(64);
    platform::ProcessLaunch launch;
    launch.program = program;
    launch.workDir = dataDir_;
    // These four variables are what the engine reads at start: the port, its data folder, the key
    // and the per-run token.
    launch.env = {{"MAIL_PORT", std::to_string(port)},
                {"MAIL_DATA_DIR", (dataDir_ / "data").string()},
                {"MAIL_KEY", key_},
                {"MAIL_TOKEN", token}};
    launch.output = dataDir_ / "engine.log";
    launch.inputPipe = true;
    launch.hidden = true;
    std::shared_ptr<platform::Process> process;
    try {
      process = platform::startProcess(launch);
    } catch (const platform::ProcessError& e) {
      setWhy((e.stage == platform::ProcessError::pipe ? "moteur : " : "lancement du moteur impossible : ") +
             std::string(e.what()));
      return;
    }
    bool stoppedMeanwhile;
    {
      // Everything is published in one locked step. Clearing `why_` makes `problem()` show the
      // in-progress text again. Each run gets a new `Forwarder` with this run's port and token.
      std::lock_guard lock(mu_);
      cmd_ = process;
      port_ = port;
      rp_ = std::make_shared<Forwarder>(port, std::move(token));
      why_.clear();
      stoppedMeanwhile = stopping_;
    }
    // `stop` may have read `cmd_` before this run stored it, so this thread ends the new process
    // itself.
    if (stoppedMeanwhile) {
      // stop() ran while this run was being started: it could not see the process.
      process->closeInput();
      process->kill();
    }
    auto started = std::chrono::steady_clock::now();
    logf("moteur lancé (pid {}, port {})", process->pid(), port);

    // Blocks without holding `mu_`, so `stop`, `proxy` and `problem` stay responsive.
    platform::ExitResult result = process->wait();
    bool stopping;
    {
      std::lock_guard lock(mu_);
      stopping = stopping_;
      // `proxy()` returns null from the engine's exit until the next run publishes a new
      // forwarder.
      rp_.reset();
    }
    if (stopping) return;
    // Quick runs are counted only while they are consecutive. Runs lasting 10 s, 20 s and 5 s give
    // counts of 1, 2 and 3; a two-minute run resets the count to 0.
    quickRuns = std::chrono::steady_clock::now() - started <= QUICK_RUN ? quickRuns + 1 : 0;
    if (quickRuns >= QUICK_RUNS_BEFORE_GIVING_UP) {
      setWhy("le moteur s'arrête en boucle (" + result.text + ") — voir engine.log");
      return;
    }
    setWhy("moteur arrêté (" + result.text + "), relance");
    std::unique_lock lock(mu_);
    // The pause grows with the count: 1 s after a long run, then 2, 3, 4 and 5 s. The predicate
    // ends the wait early once `stop` sets `stopping_` and notifies.
    wake_.wait_for(lock, std::chrono::seconds(quickRuns + 1), [this] { return stopping_; });
  }
}

// `stopping_` is set before the process is touched, so the loop will not restart it. Closing input
// asks the engine to exit. The method then polls up to 30 × 100 ms and kills the process in any
// case before joining the thread.
void Engine::stop() {
  std::shared_ptr<platform::Process> process;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    process = cmd_;
  }
  wake_.notify_all();
  if (process) {
    process->closeInput();
    for (int check = 0; check < 30 && !process->ended(); ++check)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    process->kill();
  }
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<Forwarder> Engine::proxy() const {
  std::lock_guard lock(mu_);
  return rp_;
}

// An empty `why_` means no failure has been recorded since the last successful launch.
std::string Engine::problem() const {
  std::lock_guard lock(mu_);
  return why_.empty() ? "démarrage en cours" : why_;
}

// The text is logged after the lock is released, so logging never runs under `mu_`.
void Engine::setWhy(std::string text) {
  {
    std::lock_guard lock(mu_);
    why_ = text;
  }
  logMessage(text);
}

}  // namespace bm::launcher
