// New mail from IMAP, side by side: the engine's IMAP provider handing 5,000 mails of a Dovecot
// inbox over as mail records, and mbsync copying the same inbox into a maildir.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "common/base64.h"
#include "engine/core/settings.h"
#include "engine/mail/imap_provider.h"
#include "support/dovecot.h"
#include "support/process.h"
#include "support/rows.h"
#include "support/run_task.h"

namespace {

// The provider must hand over this many records; the inbox holds one more.
constexpr int MAILS = 5000;

// Picked with next() % 16, so the list keeps 16 entries.
const char* const WORDS[] = {"bonjour", "commande", "livraison", "facture", "merci", "colis", "devis", "rendez-vous",
                             "client",  "urgent",   "réponse",   "semaine", "prix",  "stock", "retour", "atelier"};

// Mail of the kinds a small business receives: plain notes, HTML newsletters, invoices with a PDF.
std::string realisticMail(int i) {
  // Depends only on i, so the inbox is the same on every run; i = -1 converts to unsigned by
  // wrapping, which is well defined.
  unsigned seed = static_cast<unsigned>(i) * 2654435761u;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
  std::string text;
  // 150 to 1,349 words; every twelfth ends a sentence with CRLF.
  int words = 150 + static_cast<int>(next() % 1200);
  for (int w = 0; w < words; ++w) text += std::string(WORDS[next() % 16]) + ((w + 1) % 12 ? " " : ".\r\n");
  // The sender name is a Q-encoded word and the subject a base64 encoded word, so header decoding
  // is exercised; i % 97 gives 97 senders.
  std::string head = "From: =?UTF-8?Q?Client_" + std::to_string(i % 97) + "_Soci=C3=A9t=C3=A9?= <client" +
                     std::to_string(i % 97) + "@example.org>\r\nTo: Jeanne <jeanne@brindlemark.test>\r\n"
                     "Subject: =?UTF-8?B?" + bm::base64Encode("Commande n°" + std::to_string(10000 + i) + " — suivi") +
                     "?=\r\nMessage-ID: <bench-" + std::to_string(i) + "@example.org>\r\n"
                     "Date: Mon, 3 Mar 2025 10:00:00 +0100\r\nMIME-Version: 1.0\r\n";
  // i % 3 picks plain text, an HTML alternative with List-Unsubscribe, or text with a PDF
  // attachment; for i = -1, -1 % 3 is -1, so the first mail takes the default branch.
  switch (i % 3) {
    case 0:
      return head + "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + text;
    case 1:
      return head + "List-Unsubscribe: <https://shop.example/u/" + std::to_string(i) +
             ">\r\nContent-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n--alt\r\n"
             "Content-Type: text/plain; charset=utf-8\r\n\r\n" + text + "\r\n--alt\r\n"
             "Content-Type: text/html; charset=utf-8\r\n\r\n<html><body><p>" + text + "</p><a href=\"https://shop.example\">"
             "Voir</a></body></html>\r\n--alt--\r\n";
    default: {
      // 20,000 to 39,999 bytes before encoding; base64 grows that by a third, so 20,000 gives
      // 26,668 characters, wrapped into 76-character lines.
      std::string pdf = bm::base64Encode(std::string(20000 + next() % 20000, 'P')), wrapped;
      for (size_t p = 0; p < pdf.size(); p += 76) wrapped += pdf.substr(p, 76) + "\r\n";
      return head + "Content-Type: multipart/mixed; boundary=\"mix\"\r\n\r\n--mix\r\n"
             "Content-Type: text/plain; charset=utf-8\r\n\r\n" + text + "\r\n--mix\r\n"
             "Content-Type: application/pdf; name=\"facture.pdf\"\r\nContent-Disposition: attachment; "
             "filename=\"facture.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + wrapped + "--mix--\r\n";
    }
  }
}

// One Dovecot for both sides: a first mail (UID 1) stands for "already handled", then 5,000 mails.
bm::test::Dovecot& server() {
  // Made on first use and kept for the process, so both benchmarks read one delivered inbox.
  static std::unique_ptr<bm::test::Dovecot> dovecot;
  if (!dovecot) {
    dovecot = std::make_unique<bm::test::Dovecot>();
    ::setenv("SSL_CERT_FILE", dovecot->caFile().c_str(), 1);
    // Delivered first, so it takes UID 1.
    std::vector<std::string> mails = {realisticMail(-1)};
    for (int i = 0; i < MAILS; ++i) mails.push_back(realisticMail(i));
    dovecot->deliver(mails);
  }
  return *dovecot;
}

void ProviderHandsOverMailRecords(benchmark::State& state) {
  auto& dovecot = server();
  bm::test::TempDir data;
  bm::core::Settings settings(data.path());
  bm::core::Account account;
  account.id = "bench";
  account.kind = "imap";
  account.address = dovecot.user();
  account.password = dovecot.password();
  // The implicit TLS port, with secure set.
  account.imap = bm::core::ServerSettings{"localhost", dovecot.imapsPort(), true};
  size_t bytes = 0;
  for (auto _ : state) {
    boost::asio::io_context io;
    // A fresh context, worker and provider per iteration, so no connection state carries over.
    bm::core::Worker worker;
    size_t got = 0;
    auto provider = std::make_shared<bm::mail::ImapProvider>(io.get_executor(), account, settings, worker, [](std::string) {});
    // The trailing 1 matches the first mail's UID; the callback counts records and sums text size
    // across all iterations.
    bm::test::runTask(io, provider->watch([&](bm::mail::MailRecord record) {
      ++got;
      bytes += record.text.size();
    }, 1));
    // Five-minute limit; missing it marks the benchmark failed and leaves the loop.
    if (!bm::test::runUntil(io, [&] { return got >= MAILS; }, std::chrono::minutes(5))) {
      state.SkipWithError("not every mail was handed over");
      break;
    }
    // Stopping the provider is paused out of the timing.
    state.PauseTiming();
    bm::test::runTask(io, provider->stop());
    io.run_for(std::chrono::seconds(1));
    state.ResumeTiming();
  }
  state.counters["mails"] = MAILS;
  // bytes sums over every iteration, hence the division by iterations.
  state.counters["textBytesPerRun"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

void MbsyncCopiesToMaildir(benchmark::State& state) {
  auto& dovecot = server();
  bm::test::TempDir dir;
  std::string rc = dir.path() + "/mbsyncrc", maildir = dir.path() + "/maildir/";
  // The config is written once; argument 0 adds "FSync no" at the top, argument 1 leaves the
  // default.
  std::ofstream(rc) << (state.range(0) ? "" : "FSync no\n\n") << "IMAPAccount bench\nHost localhost\nPort " << dovecot.imapsPort() << "\nUser " << dovecot.user()
                    << "\nPass " << dovecot.password() << "\nSSLType IMAPS\nCertificateFile " << dovecot.caFile()
                    << "\n\nIMAPStore remote\nAccount bench\n\nMaildirStore local\nPath " << maildir << "\nInbox "
                    << maildir << "INBOX\n\nChannel bench\nFar :remote:\nNear :local:\nPatterns INBOX\nSync Pull\n"
                    << "Create Near\nSyncState *\n";
  for (auto _ : state) {
    // The maildir is emptied outside the timing, so each run copies the whole inbox anew.
    state.PauseTiming();
    std::filesystem::remove_all(maildir);
    std::filesystem::create_directories(maildir);
    state.ResumeTiming();
    bm::test::Process::Options options;
    options.args = {"mbsync", "-q", "-c", rc, "-a"};
    options.stdinPipe = false;
    bm::test::Process mbsync(options);
    // An empty status, after the five minutes, or a non-zero exit fails the benchmark with
    // mbsync.err() as the message.
    auto status = mbsync.wait(std::chrono::minutes(5));
    if (!status || *status != 0) {
      state.SkipWithError(("mbsync failed: " + mbsync.err()).c_str());
      break;
    }
  }
  // The peer copies the whole inbox, including the first mail: 5,001.
  state.counters["mails"] = MAILS + 1;
}

// Argument 1: mbsync as configured by default, flushing every mail to disk; 0: without flushing.
BENCHMARK(MbsyncCopiesToMaildir)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
// Real time, since the work happens in another process and in network waits, not on this thread's
// CPU.
BENCHMARK(ProviderHandsOverMailRecords)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  namespace bench = bm::bench;
  auto outcomes = bench::runBenchmarks(argc, argv);
  // mbsync without flushing is the fair peer (the provider writes nothing to disk); its default
  // configuration, flushing every mail, is shown beside it.
  const std::pair<const char*, const char*> peers[] = {
      {"MbsyncCopiesToMaildir/0", "mbsync (FSync no)"},
      {"MbsyncCopiesToMaildir/1", "mbsync (default, flushing)"},
  };
  // One row per peer configuration, each set against the same provider run.
  for (const auto& [name, peerName] : peers) {
    bench::Row row{.measure = std::string("new mail from IMAP, 5,000 mails, against ") + peerName,
                   .goal = "≤ mbsync's time"};
    const auto* ours = bench::outcomeFor(outcomes, "ProviderHandsOverMailRecords", row);
    const auto* peer = bench::outcomeFor(outcomes, name, row, &bench::Row::peer);
    if (ours) row.ours = bench::millis(ours->ms);
    if (peer) row.peer = peerName + std::string(" ") + bench::millis(peer->ms);
    // Ratio and met only when both runs exist; met means the provider took no longer than the
    // peer.
    if (ours && peer) {
      row.ratio = bench::ratio(ours->ms / peer->ms);
      row.met = ours->ms <= peer->ms;
    }
    bench::printRow(row);
  }
}
