#pragma once
// The engine's live store: everything it learns about mail (triage records, orders, contacts,
// sent records, corrections, a few small keys and the learned filter's model) in the SQLite file
// `mail.db` of the data directory, WAL journal.
//
// Writes run on the loop, on one connection: the first change opens a transaction, which is
// committed when the loop turn ends (or when a batch ends), so each change costs what it changed
// and a crash of the process loses nothing committed. Committing does not wait for the disk;
// durable() does, off the loop. Large reads run off the loop on a connection of their own and
// see what was committed. An old `state.json` is imported once, then kept as
// `state.json.imported`.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "engine/core/async.h"
#include "engine/core/sqlite.h"

namespace bm::core {

class Store {
  struct Impl;

 public:
  // The write-ahead log is copied into the database by a thread of its own beyond this size.
  static constexpr int CHECKPOINT_PAGES = 1000;

  Store(Executor executor, std::filesystem::path dataDir);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The loop's connection, for reads (it sees the open change). Opens the file on first use.
  Db& db();
  // The loop's connection inside the open change: begun when none is open, committed at the end
  // of this loop turn, or of the batch that holds it.
  Db& write();
  // Commits the open change now. Throws when SQLite refuses (the change is then lost).
  void commit();
  // Waits, without holding up the loop, until every change made so far is on disk.
  Task<> durable();
  // Runs `work` on the reading connection, off the loop, over what was committed (the open
  // change is committed first).
  template <typename R>
  Task<R> read(std::function<R(Db&)> work);
  // Empties every table and commits.
  void reset();

  // Holds the commit of the changes made while it lives, so many changes share one. It may
  // outlive the store (in a coroutine frame the loop drops later).
  class Batch {
   public:
    explicit Batch(Store& store);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    std::weak_ptr<Impl> impl_;
  };

 private:
  friend class Batch;
  Executor readerExecutor();
  Db& readerDb();
  std::shared_ptr<Impl> impl_;
};

template <typename R>
Task<R> Store::read(std::function<R(Db&)> work) {
  commit();
  Db& reader = readerDb();
  co_return co_await asio::co_spawn(
      readerExecutor(), [&work, &reader]() -> Task<R> { co_return work(reader); }, asio::use_awaitable);
}

}  // namespace bm::core
