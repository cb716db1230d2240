// A first start on a full inbox, side by side: the engine's triage sorting 5,000 mails of a
// Dovecot inbox by its rules alone (local model and Claude off), from the first hand-over until
// every record is settled and every move is done on the server; imapfilter moving the same mails
// by an equivalent set of sender and subject rules; and mbsync copying the same inbox into a
// maildir without flushing it to disk, the plain copy the triage is measured against. While the
// backlog drains, the status and triage list routes are called every 50 ms: `maxRouteMs` is their
// slowest answer, counted from the moment they were due, so it includes any stall of the loop.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "engine/core/context.h"
#include "engine/core/store_keys.h"
#include "engine/core/triage_records.h"
#include "engine/service/mail_service.h"
#include "support/dovecot.h"
#include "support/engine_process.h"
#include "support/process.h"
#include "support/rows.h"
#include "support/run_task.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int MAILS = 5000;

const char* const WORDS[] = {"bonjour", "commande", "facture", "merci",  "devis", "rendez-vous", "atelier", "prix",
                             "semaine", "chantier", "tableau", "disjoncteur", "câble", "prise", "éclairage", "visite"};

// Five kinds, as a small business receives them: sure spam, parcels, newsletters, client
// replies, automatic notices. Spam and parcels are moved; the rest stays in the inbox.
std::string benchMail(int i) {
  unsigned seed = static_cast<unsigned>(i + 7) * 2246822519u;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u, (seed >> 12) & 0xfffff; };
  std::string text;
  for (int w = 0, n = 80 + static_cast<int>(next() % 600); w < n; ++w)
    text += std::string(WORDS[next() % 16]) + ((w + 1) % 14 ? " " : ".\r\n");
  std::string n = std::to_string(i);
  std::string from, subject, extra;
  switch (i % 5) {
    case 0:
      from = "Gains <promo" + n + "@gains.example>";
      subject = "Casino en ligne " + n;
      text = "jackpot et bitcoin offerts ! " + text;
      break;
    case 1:
      from = "Colissimo <suivi@colissimo.fr>";
      subject = "Votre colis 6A" + n + " arrive";
      break;
    case 2:
      from = "Boutique <news@boutique.example>";
      subject = "Nouveautés de la semaine " + n;
      extra = "List-Unsubscribe: <https://boutique.example/u/" + n + ">\r\n";
      break;
    case 3:
      from = "Client " + std::to_string(i % 83) + " <client" + std::to_string(i % 83) + "@example.org>";
      subject = "Re: devis " + n;
      break;
    default:
      from = "noreply@banque.example";
      subject = "Relevé disponible " + n;
  }
  return "From: " + from + "\r\nTo: Jeanne <jeanne@brindlemark.test>\r\nSubject: " + subject + "\r\nMessage-ID: <triage-" +
         n + "@bench.example>\r\nDate: Mon, 3 Mar 2025 10:00:00 +0100\r\nMIME-Version: 1.0\r\n" + extra +
         "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + text + "\r\n";
}

// A fresh server per run (the runs move the mail): a first mail (UID 1) stands for "already
// handled", then the 5,000.
std::unique_ptr<bm::test::Dovecot> filledServer() {
  auto dovecot = std::make_unique<bm::test::Dovecot>();
  ::setenv("SSL_CERT_FILE", dovecot->caFile().c_str(), 1);
  std::vector<std::string> mails = {benchMail(-1)};  // a bank notice: no rule moves it
  for (int i = 0; i < MAILS; ++i) mails.push_back(benchMail(i));
  dovecot->deliver(mails);
  return dovecot;
}

// Empty when spam and parcels are all in their folders; else what each folder holds.
std::string misplaced(bm::test::Dovecot& dovecot) {
  auto count = [&](const std::string& folder) {
    std::string out = dovecot.doveadm({"search", "mailbox", folder, "all"});
    return static_cast<int>(std::count(out.begin(), out.end(), '\n'));
  };
  int spam = count("Spam"), parcels = count("Commandes");
  if (spam == MAILS / 5 && parcels == MAILS / 5) return "";
  return "Spam holds " + std::to_string(spam) + ", Commandes " + std::to_string(parcels) + " of " +
         std::to_string(MAILS / 5) + " each";
}

struct Results {
  double triageMs = 0, imapfilterMs = 0, mbsyncMs = 0, maxRouteMs = 0;
} results;

void TriageSortsTheBacklog(benchmark::State& state) {
  double maxRouteMs = 0, recordsMs = 0;  // recordsMs: until every mail has its record
  for (auto _ : state) {
    auto dovecot = filledServer();
    boost::asio::io_context io;
    bm::test::TempDir dir;
    bm::core::Settings settings(dir.path());
    settings.save(bm::json::object{{"localEnabled", false},
                                   {"claudeEnabled", false},
                                   {"folderSpam", "Spam"},
                                   {"spamKeywords", bm::json::array{"casino", "jackpot", "bitcoin"}}});
    bm::core::Store store(io.get_executor(), dir.path());
    bm::core::Context context{io.get_executor(), dir.path(), bm::test::EngineProcess::TEST_KEY, settings, store};
    bm::service::MailService service(context);
    service.accounts().remove("demo");
    const auto& account = service.accounts().add(bm::json::object{
        {"address", dovecot->user()},
        {"password", dovecot->password()},
        {"imap", bm::json::object{{"host", "127.0.0.1"}, {"port", dovecot->imapsPort()}, {"secure", true}}},
        {"smtp", bm::json::object{{"host", "127.0.0.1"}, {"port", 1}, {"secure", false}}}});
    bm::core::keys::setLastUid(store.write(), account.id, 1);
    bm::http::Router router;
    router.mount("/api/mail", service.router());

    auto start = Clock::now();
    service.init();
    bool done = false;
    bm::spawn(io.get_executor(), [](bm::http::Router& router, bool& done, double& worst) -> bm::Task<> {
      auto due = Clock::now();
      while (!done) {
        due += std::chrono::milliseconds(50);
        co_await bm::sleepFor(std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()));
        for (const char* path : {"/api/mail/status", "/api/mail/messages"}) {
          bm::http::Request request;
          request.method = "GET";
          request.path = path;
          co_await router.handle(request);
        }
        worst = std::max(worst, std::chrono::duration<double, std::milli>(Clock::now() - due).count());
        due = std::max(due, Clock::now());
      }
    }(router, done, maxRouteMs));
    // Looked at every millisecond, not after every handler the loop runs: counting the records
    // each time cost the loop more than a few percent of the run it measures.
    auto lookedAt = Clock::time_point{};
    auto settled = [&] {
      if (Clock::now() - lookedAt < std::chrono::milliseconds(1)) return false;
      lookedAt = Clock::now();
      const bool all = bm::core::records::size(store.db()) >= MAILS;
      if (!recordsMs && all) recordsMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      return all && !service.starting() && !service.triage().busy();
    };
    if (!bm::test::runUntil(io, settled, std::chrono::minutes(10))) {
      state.SkipWithError("the backlog did not drain");
      break;
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    state.SetIterationTime(ms / 1000);
    done = true;
    bm::test::runTask(io, service.stopAccount(account.id));
    io.run_for(std::chrono::seconds(1));
    if (std::string wrong = misplaced(*dovecot); !wrong.empty()) {
      state.SkipWithError(("the mails are not where the rules put them: " + wrong).c_str());
      break;
    }
    results.triageMs = ms;
  }
  state.counters["mails"] = MAILS;
  state.counters["maxRouteMs"] = maxRouteMs;
  state.counters["recordsMs"] = recordsMs;
  results.maxRouteMs = maxRouteMs;
}

void ImapfilterMovesTheSame(benchmark::State& state) {
  for (auto _ : state) {
    auto dovecot = filledServer();
    bm::test::TempDir dir;
    std::string config = dir.path() + "/config.lua";
    std::ofstream(config) << "options.info = false\noptions.create = true\n"
                          << "account = IMAP { server = '127.0.0.1', port = " << dovecot->imapsPort()
                          << ", username = '" << dovecot->user() << "', password = '" << dovecot->password()
                          << "', ssl = 'auto' }\n"
                          << "inbox = account.INBOX\n"
                          << "inbox:contain_subject('Casino'):move_messages(account['Spam'])\n"
                          << "inbox:contain_from('colissimo.fr'):move_messages(account['Commandes'])\n";
    auto start = Clock::now();
    bm::test::Process::Options options;
    options.args = {"imapfilter", "-t", dovecot->caFile(), "-c", config};
    options.env = {{"HOME", dir.path()}};
    options.stdinPipe = false;
    bm::test::Process imapfilter(options);
    auto status = imapfilter.wait(std::chrono::minutes(10));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    state.SetIterationTime(ms / 1000);
    if (!status || *status != 0) {
      state.SkipWithError(("imapfilter failed: " + imapfilter.out() + imapfilter.err()).c_str());
      break;
    }
    if (std::string wrong = misplaced(*dovecot); !wrong.empty()) {
      state.SkipWithError(("imapfilter left mails elsewhere: " + wrong).c_str());
      break;
    }
    results.imapfilterMs = ms;
  }
  state.counters["mails"] = MAILS;
}

// The plain copy: every mail of the inbox fetched whole and written to a maildir, without fsync.
void MbsyncCopiesTheSame(benchmark::State& state) {
  for (auto _ : state) {
    auto dovecot = filledServer();
    bm::test::TempDir dir;
    std::string rc = dir.path() + "/mbsyncrc", maildir = dir.path() + "/maildir/";
    std::filesystem::create_directories(maildir);
    std::ofstream(rc) << "FSync no\n\nIMAPAccount bench\nHost localhost\nPort " << dovecot->imapsPort() << "\nUser "
                      << dovecot->user() << "\nPass " << dovecot->password() << "\nSSLType IMAPS\nCertificateFile "
                      << dovecot->caFile() << "\n\nIMAPStore remote\nAccount bench\n\nMaildirStore local\nPath "
                      << maildir << "\nInbox " << maildir << "INBOX\n\nChannel bench\nFar :remote:\nNear :local:\n"
                      << "Patterns INBOX\nSync Pull\nCreate Near\nSyncState *\n";
    auto start = Clock::now();
    bm::test::Process::Options options;
    options.args = {"mbsync", "-q", "-c", rc, "-a"};
    options.stdinPipe = false;
    bm::test::Process mbsync(options);
    auto status = mbsync.wait(std::chrono::minutes(10));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    state.SetIterationTime(ms / 1000);
    if (!status || *status != 0) {
      state.SkipWithError(("mbsync failed: " + mbsync.err()).c_str());
      break;
    }
    results.mbsyncMs = ms;  // only a copy that succeeded is a figure to compare with
  }
  state.counters["mails"] = MAILS + 1;
}

BENCHMARK(MbsyncCopiesTheSame)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(ImapfilterMovesTheSame)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(TriageSortsTheBacklog)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  namespace bench = bm::bench;
  if (results.triageMs > 0) {
    bench::Row copy{.measure = "5,000-mail backlog, rules only", .ours = bench::millis(results.triageMs),
                    .goal = "≤ mbsync's copy of the same mails"};
    if (results.mbsyncMs > 0) {
      copy.peer = "mbsync (no fsync) " + bench::millis(results.mbsyncMs);
      copy.ratio = bench::ratio(results.triageMs / results.mbsyncMs);
      copy.met = results.triageMs <= results.mbsyncMs;
    }
    bench::printRow(copy);
    if (results.imapfilterMs > 0)
      bench::printRow({.measure = "5,000-mail backlog beside imapfilter", .ours = bench::millis(results.triageMs),
                       .peer = "imapfilter " + bench::millis(results.imapfilterMs),
                       .ratio = bench::ratio(results.triageMs / results.imapfilterMs)});
    bench::printRow({.measure = "worst route answer while the backlog drains", .ours = bench::millis(results.maxRouteMs),
                     .goal = "≤ 20 ms", .met = results.maxRouteMs <= 20});
  }
  return 0;
}
