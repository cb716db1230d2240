/*
 * Keeps the engine's SQLite file mail.db: opening it creates the schema on a new file, sets an
 * unreadable file aside, and imports state.json. The loop's connection does all writes: write()
 * begins a transaction and posts its commit for after the current handler, and live Batch objects
 * hold that commit until the last one ends. Commits are counted so that durable() can wait for a
 * sync of the log, run on the syncing thread, that covers its count. With automatic checkpoints
 * off, a WAL hook posts passive checkpoints to that thread once the log passes CHECKPOINT_PAGES.
 * Large reads use a separate query-only connection on the reading thread.
 */
#include "engine/core/store.h"

#include <sqlite3.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <vector>

#include "common/files.h"
#include "engine/core/log.h"
#include "engine/core/state_import.h"

namespace bm::core {

namespace {

constexpr int SCHEMA_VERSION = 1;

// Every view sorts by date newest first within what it selects; `counts` groups the status
// route's counters; `actions` finds the server actions a stop interrupted.
constexpr const char* SCHEMA = R"sql(
CREATE TABLE messages (
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  account_id TEXT NOT NULL,
  state TEXT NOT NULL,
  category TEXT,
  folder TEXT NOT NULL,
  date TEXT NOT NULL,
  sender TEXT NOT NULL,
  needs_reply INTEGER NOT NULL,
  handled INTEGER NOT NULL,
  pending_move TEXT,
  pending_delete INTEGER NOT NULL,
  body TEXT NOT NULL);
CREATE INDEX messages_account ON messages (account_id);
CREATE INDEX messages_sender ON messages (sender);
CREATE INDEX messages_date ON messages (date, state);
CREATE INDEX messages_state ON messages (state, date);
CREATE INDEX messages_category ON messages (category, date, state);
CREATE INDEX messages_counts ON messages (category, state, needs_reply, handled);
CREATE INDEX messages_actions ON messages (seq) WHERE pending_move IS NOT NULL OR pending_delete;
CREATE TABLE texts (seq INTEGER PRIMARY KEY, text TEXT NOT NULL);
CREATE TABLE orders (seq INTEGER PRIMARY KEY, key TEXT NOT NULL UNIQUE, tracking TEXT NOT NULL,
  open INTEGER NOT NULL, body TEXT NOT NULL);
CREATE INDEX orders_tracking ON orders (tracking);
CREATE TABLE contacts (seq INTEGER PRIMARY KEY, address TEXT NOT NULL UNIQUE, body TEXT NOT NULL);
CREATE TABLE sent (seq INTEGER PRIMARY KEY, account_id TEXT NOT NULL, recipients TEXT NOT NULL,
  subject TEXT NOT NULL, date TEXT NOT NULL, snippet TEXT NOT NULL);
CREATE TABLE corrections (seq INTEGER PRIMARY KEY, was TEXT, action TEXT NOT NULL, sender TEXT NOT NULL,
  subject TEXT NOT NULL, at TEXT NOT NULL);
CREATE TABLE marks (account_id TEXT PRIMARY KEY, last_uid INTEGER, uid_validity INTEGER) WITHOUT ROWID;
CREATE TABLE keys (name TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE meta (name TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE learned_filter (id INTEGER PRIMARY KEY CHECK (id = 1), model BLOB NOT NULL);
)sql";

// What reset() empties: everything but the note that state.json was imported and the learned
// filter (what the user's mailboxes taught it does not depend on the records' format).
constexpr const char* EMPTY_ALL =
    "DELETE FROM texts; DELETE FROM messages; DELETE FROM orders; DELETE FROM contacts; DELETE FROM sent; "
    "DELETE FROM corrections; DELETE FROM marks; DELETE FROM keys;";

int userVersion(Db& db) {
  auto s = db.statement("PRAGMA user_version");
  s.step();
  return static_cast<int>(s.integer(0));
}

// Extended result codes keep the primary code in the low byte, e.g. SQLITE_CORRUPT_VTAB (267) &
// 0xff = 11 = SQLITE_CORRUPT. Other errors, such as a busy or I/O error, do not count as
// unreadable.
bool unreadable(const SqliteError& e) {
  int primary = e.code & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

}  // namespace

// Shared ownership lets posted commits, finished syncs and a Batch hold weak pointers that do
// nothing once the store is gone.
struct Store::Impl : std::enable_shared_from_this<Impl> {
  Executor executor;
  std::filesystem::path dir;
  std::filesystem::path file;
  std::unique_ptr<Db> db;      // the loop's
  std::unique_ptr<Db> reader;  // the reading thread's
  std::unique_ptr<Db> syncer;  // the syncing thread's (checkpoints)
  asio::thread_pool readerThread{1};
  asio::thread_pool syncThread{1};

  // At most one commit is posted at a time; batches counts the live Batch objects.
  bool commitPosted = false;
  int batches = 0;

  // durable(): commits counted on the loop; a sync covers those made before it started.
  std::uint64_t commits = 0;
  // Highest commit count known to be on disk. Example: commits is 5 when a sync starts, so upTo is
  // 5; two more commits make 7, and a waiter with target 7 keeps waiting for the next sync.
  std::uint64_t synced = 0;
  bool syncing = false;
  struct Waiter {
    asio::steady_timer timer;
    std::uint64_t target;
    bool done = false;
    std::exception_ptr error;
  };
  std::vector<std::shared_ptr<Waiter>> waiters;
  // Atomic because the hook sets it and the syncing thread clears it; it keeps at most one
  // checkpoint queued.
  std::atomic<bool> checkpointing{false};

  Impl(Executor ex, std::filesystem::path dataDir)
      : executor(std::move(ex)), dir(std::move(dataDir)), file(dir / "mail.db") {}

  void open() {
    ensureDir(dir);
    try {
      openFile();
    } catch (const SqliteError& e) {
      // Only a not-a-database or corrupt file is set aside; any other error reaches the caller.
      if (!unreadable(e)) throw;
      db.reset();
      // The log beside it belongs to it: a new file must not take its frames.
      std::string aside;
      // The main file, its WAL and its shared-memory file are moved together; aside names the
      // first part moved, which is the main file when it exists.
      for (const char* suffix : {"", "-wal", "-shm"}) {
        std::filesystem::path part = file;
        part += suffix;
        std::error_code ec;
        if (!std::filesystem::exists(part, ec)) continue;
        auto moved = moveAside(part);
        // If any part cannot be moved, opening fails with the original error code.
        if (!moved) throw SqliteError(e.code, "mail.db illisible et impossible à mettre de côté : " + std::string(e.what()));
        if (aside.empty()) aside = moved->filename().string();
      }
      log("warn", "moteur", "mail.db illisible (" + std::string(e.what()) + ") : base vide, ancien fichier gardé sous " + aside);
      openFile();
    }
    // Runs on every open, including one onto a new file after setting the old one aside; the meta
    // note keeps the import to once.
    importStateFile(*db, dir);
  }

  void openFile() {
    std::error_code ec;
    // Checked before the Db constructor, which creates a missing file.
    const bool fresh = !std::filesystem::exists(file, ec);
    db = std::make_unique<Db>(file, false);
    // Its journal files take its rights: set them before there are any.
    if (fresh) std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
    db->exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA busy_timeout = 2000;");
    // Checkpoints run on the syncing thread, never on the loop.
    sqlite3_wal_autocheckpoint(db->handle(), 0);
    sqlite3_wal_hook(db->handle(), &Impl::walGrown, this);
    // One transaction, so a stop midway leaves user_version at 0 and the next open builds the
    // schema again.
    if (userVersion(*db) == 0) {
      db->exec("BEGIN");
      db->exec(SCHEMA);
      db->exec("PRAGMA user_version = " + std::to_string(SCHEMA_VERSION));
      db->exec("COMMIT");
    }
  }

  // Called after each commit with the log's page count. The exchange lets only the first call past
  // the threshold post a checkpoint until that one clears the flag.
  static int walGrown(void* self, sqlite3*, const char*, int pages) {
    auto* impl = static_cast<Impl*>(self);
    if (pages >= CHECKPOINT_PAGES && !impl->checkpointing.exchange(true))
      asio::post(impl->syncThread, [impl] {
        std::string failure;
        try {
          // PASSIVE copies what it can without waiting on other connections.
          impl->syncDb().exec("PRAGMA wal_checkpoint(PASSIVE)");
        } catch (const std::exception& e) {
          failure = e.what();
        }
        // Cleared before the log line is posted, so further growth can queue another checkpoint.
        impl->checkpointing = false;
        // The log lives on the loop.
        if (!failure.empty()) asio::post(impl->executor, [failure] { log("warn", "moteur", "mail.db : " + failure); });
      });
    return SQLITE_OK;
  }

  // Created lazily on first use, which happens on the syncing thread.
  Db& syncDb() {
    if (!syncer) {
      syncer = std::make_unique<Db>(file, false);
      syncer->exec("PRAGMA synchronous = NORMAL; PRAGMA busy_timeout = 5000;");
    }
    return *syncer;
  }

  // No-op without an open transaction. On failure the change is rolled back and the error
  // rethrown, so the next write() begins afresh; only successful commits are counted.
  void commit() {
    if (!db || !db->inTransaction()) return;
    try {
      db->exec("COMMIT");
    } catch (...) {
      if (db->inTransaction()) db->exec("ROLLBACK");
      throw;
    }
    ++commits;
  }

  // Posting runs the commit after the current handler, so every change made in this loop turn
  // shares one commit.
  void scheduleCommit() {
    if (commitPosted) return;
    commitPosted = true;
    asio::post(executor, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      self->commitPosted = false;
      // A live batch defers the commit; the last Batch to end posts another.
      if (self->batches > 0) return;  // the batch's end commits
      try {
        self->commit();
      } catch (...) {
        // A deferred commit's failure is reported here, not thrown into the loop.
        console::uncaught(std::current_exception());
      }
    });
  }

  // One sync at a time; upTo records the commit count it can cover, taken before it starts.
  void startSync() {
    if (syncing || waiters.empty()) return;
    syncing = true;
    const std::uint64_t upTo = commits;
    asio::post(syncThread, [weak = weak_from_this(), wal = std::filesystem::path(file) += "-wal", upTo,
                            ex = executor] {
      std::exception_ptr error;
      try {
        flushToDisk(wal);
      } catch (...) {
        error = std::current_exception();
      }
      asio::post(ex, [weak, upTo, error] {
        if (auto self = weak.lock()) self->finishSync(upTo, error);
      });
    });
  }

  void finishSync(std::uint64_t upTo, std::exception_ptr error) {
    syncing = false;
    // A failed sync leaves synced as it was, yet the waiters it covered still get the error.
    if (!error) synced = std::max(synced, upTo);
    std::vector<std::shared_ptr<Waiter>> waiting;
    for (auto& w : waiters) {
      if (w->target <= upTo) {
        w->done = true;
        w->error = error;
        w->timer.cancel();
      } else {
        waiting.push_back(w);
      }
    }
    waiters = std::move(waiting);
    startSync();
  }
};

Store::Store(Executor executor, std::filesystem::path dataDir)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(dataDir))) {}

// Commits the open change, then joins both threads so no posted work uses a connection after it is
// closed; the loop's connection closes last.
Store::~Store() {
  try {
    impl_->commit();
  } catch (...) {
    console::uncaught(std::current_exception());
  }
  impl_->readerThread.join();
  impl_->syncThread.join();
  impl_->reader.reset();
  impl_->syncer.reset();
  impl_->db.reset();  // the last to close folds the log into the file
}

Db& Store::db() {
  if (!impl_->db) impl_->open();
  return *impl_->db;
}

Db& Store::write() {
  Db& d = db();
  if (!d.inTransaction()) d.exec("BEGIN");
  impl_->scheduleCommit();
  return d;
}

void Store::commit() { impl_->commit(); }

// Commits first so the count includes this caller's changes, and returns at once when a finished
// sync already covers it. The timer never fires by itself; cancel() in finishSync is what wakes
// it, and the loop re-checks done after every wake.
Task<> Store::durable() {
  commit();
  if (impl_->synced >= impl_->commits) co_return;
  auto waiter = std::make_shared<Impl::Waiter>(
      Impl::Waiter{asio::steady_timer(impl_->executor, asio::steady_timer::time_point::max()), impl_->commits, false,
                   nullptr});
  impl_->waiters.push_back(waiter);
  impl_->startSync();
  while (!waiter->done) {
    boost::system::error_code ec;
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (waiter->error) std::rethrow_exception(waiter->error);
}

// Empties the tables inside the open change and commits at once instead of at the end of the turn.
void Store::reset() {
  write().exec(EMPTY_ALL);
  commit();
}

Executor Store::readerExecutor() { return impl_->readerThread.get_executor(); }

// db() runs first so the file exists, with its schema and import, before the query-only connection
// opens it.
Db& Store::readerDb() {
  db();
  if (!impl_->reader) {
    impl_->reader = std::make_unique<Db>(impl_->file, false);
    impl_->reader->exec("PRAGMA query_only = 1; PRAGMA busy_timeout = 5000; PRAGMA temp_store = MEMORY;");
  }
  return *impl_->reader;
}

Store::Batch::Batch(Store& store) : impl_(store.impl_) { ++store.impl_->batches; }

Store::Batch::~Batch() {
  auto impl = impl_.lock();
  // When the store is gone the weak pointer is empty and nothing is done; otherwise only the last
  // batch to end, with a transaction open, posts the commit.
  if (impl && --impl->batches == 0 && impl->db && impl->db->inTransaction()) impl->scheduleCommit();
}

}  // namespace bm::core
