/*
 * Serializes the learned filter to a compact little-endian binary form and keeps it in one row of
 * the store's learned_filter table. save numbers each request and hands a snapshot to a one-thread
 * pool that encodes it. The pool then posts back to the executor, where writeEncoded writes the
 * bytes only if no newer save was asked for meanwhile. The shared Pending, guarded by its mutex,
 * links the two sides. load reads the row, or imports the older file when there is no row, and
 * flush drains the writer thread before writing and committing.
 */
#include "engine/service/learned_filter_store.h"

#include <boost/asio/post.hpp>

#include <cstring>
#include <future>
#include <memory>
#include <mutex>

#include "common/files.h"
#include "engine/core/log.h"

namespace bm::service {

namespace {

// "BMLF", a version, then little-endian numbers: the mail counts, the learning times by account,
// the mails taught (fingerprint, kind), the token table (hash, spam, legitimate, day).
constexpr std::string_view MAGIC = "BMLF";
// Decoding refuses any other version.
constexpr std::uint32_t VERSION = 1;
// The longest account id a decoded model may hold; a longer size fails the whole decode.
constexpr std::size_t MAX_ACCOUNT_ID = 256;
// The top bit of a taught mail's kind byte. Once it is removed, the rest must be the spam or legit
// kind.
constexpr std::uint8_t DECIDED = 0x80;  // beside a taught mail's kind: the user decided it

template <typename T>
void put(std::string& out, T value) {
  // Writes the bytes low first through a 64-bit unsigned cast, so signed values keep their
  // two's-complement bytes. For example, std::uint16_t{0x0102} appends 0x02, then 0x01.
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xFF));
}

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  template <typename T>
  bool get(T& value) {
    // Subtracting from the size rather than adding to at_ cannot overflow, and at_ never passes
    // the size.
    if (bytes_.size() - at_ < sizeof(T)) return false;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= std::uint64_t{static_cast<unsigned char>(bytes_[at_ + i])} << (8 * i);
    at_ += sizeof(T);
    value = static_cast<T>(v);
    return true;
  }
  bool text(std::size_t size, std::string& out) {
    if (bytes_.size() - at_ < size) return false;
    out.assign(bytes_.substr(at_, size));
    at_ += size;
    return true;
  }
  // A count of items of `itemSize` bytes each that the rest of the file can hold.
  bool count(std::uint32_t& n, std::size_t itemSize) { return get(n) && n <= (bytes_.size() - at_) / itemSize; }
  // decodeFilter requires this, so any trailing bytes make the whole model unsound.
  bool done() const { return at_ == bytes_.size(); }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

}  // namespace

std::string encodeFilter(const StoredFilter& filter) {
  const auto& image = filter.image;
  std::string out;
  // Only a capacity guess. Each taught mail takes 9 bytes and each token 18, the same sizes
  // count() checks when decoding.
  out.reserve(32 + filter.learnedAt.size() * 32 + image.taught.size() * 9 + image.tokens.size() * 18);
  out += MAGIC;
  put(out, VERSION);
  put(out, image.spamMails);
  put(out, image.legitMails);
  put(out, static_cast<std::uint32_t>(filter.learnedAt.size()));
  for (const auto& [id, at] : filter.learnedAt) {
    put(out, static_cast<std::uint16_t>(id.size()));
    out += id;
    put(out, at);
  }
  put(out, static_cast<std::uint32_t>(image.taught.size()));
  for (const auto& t : image.taught) {
    put(out, t.fingerprint);
    put(out, static_cast<std::uint8_t>(static_cast<std::uint8_t>(t.kind) | (t.decided ? DECIDED : 0)));
  }
  put(out, static_cast<std::uint32_t>(image.tokens.size()));
  for (const auto& t : image.tokens) {
    put(out, t.hash);
    put(out, t.spam);
    put(out, t.legit);
    put(out, t.day);
  }
  return out;
}

std::optional<StoredFilter> decodeFilter(std::string_view bytes) {
  if (!bytes.starts_with(MAGIC)) return std::nullopt;
  Reader in(bytes.substr(MAGIC.size()));
  StoredFilter out;
  auto& image = out.image;
  std::uint32_t version = 0, n = 0;
  if (!in.get(version) || version != VERSION || !in.get(image.spamMails) || !in.get(image.legitMails)) return std::nullopt;
  // 10 bytes is the smallest account entry: a 2-byte size, an empty id and an 8-byte time. A count
  // the rest of the bytes cannot hold fails before any loop runs.
  if (!in.count(n, 10)) return std::nullopt;
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint16_t size = 0;
    std::string id;
    std::int64_t at = 0;
    if (!in.get(size) || size > MAX_ACCOUNT_ID || !in.text(size, id) || !in.get(at)) return std::nullopt;
    // A repeated id keeps the last time read.
    out.learnedAt[id] = at;
  }
  if (!in.count(n, 9)) return std::nullopt;
  // Resized only after count() showed the bytes can hold n entries, so a corrupt count cannot
  // force a huge allocation.
  image.taught.resize(n);
  for (auto& t : image.taught) {
    std::uint8_t kind = 0;
    if (!in.get(t.fingerprint) || !in.get(kind)) return std::nullopt;
    // The decided bit is split off first, so either kind may carry it.
    t.decided = (kind & DECIDED) != 0;
    kind &= static_cast<std::uint8_t>(~DECIDED);
    if (kind != static_cast<std::uint8_t>(analysis::MailKind::spam) &&
        kind != static_cast<std::uint8_t>(analysis::MailKind::legit))
      return std::nullopt;
    t.kind = static_cast<analysis::MailKind>(kind);
  }
  if (!in.count(n, 18)) return std::nullopt;
  image.tokens.resize(n);
  for (auto& t : image.tokens)
    if (!in.get(t.hash) || !in.get(t.spam) || !in.get(t.legit) || !in.get(t.day)) return std::nullopt;
  if (!in.done()) return std::nullopt;
  return out;
}

// What the writer thread hands the loop: the encoded model of save number `encoded`, while
// `latest` counts the saves asked for.
struct LearnedFilterStore::Pending {
  std::mutex mutex;
  std::uint64_t latest = 0;
  std::uint64_t encoded = 0;
  std::optional<std::string> bytes;
};

LearnedFilterStore::LearnedFilterStore(Executor executor, core::Store& store, std::filesystem::path dataDir)
    : executor_(std::move(executor)),
      store_(store),
      file_(std::move(dataDir) / FILE_NAME),
      pending_(std::make_shared<Pending>()) {}

// The join lets every queued encode finish before the members it reads are destroyed.
LearnedFilterStore::~LearnedFilterStore() { writer_.join(); }

std::optional<StoredFilter> LearnedFilterStore::load() {
  // A row that is present but undecodable is logged and dropped. The older file is only looked at
  // when there is no row at all.
  auto row = store_.db().statement("SELECT model FROM learned_filter WHERE id = 1");
  if (row.step()) {
    if (auto filter = decodeFilter(row.bytes(0))) return filter;
    core::log("warn", "filtre", "Filtre appris illisible dans mail.db : il repart de zéro");
    return std::nullopt;
  }
  return importFile();
}

std::optional<StoredFilter> LearnedFilterStore::importFile() {
  auto bytes = readFile(file_);
  std::string problem;
  if (!bytes) {
    std::error_code ec;
    // A missing file is the usual case and stays silent. Any other read failure is logged and
    // moved aside like bad content.
    if (std::filesystem::symlink_status(file_, ec).type() == std::filesystem::file_type::not_found) return std::nullopt;
    problem = "lecture impossible";
  } else if (auto filter = decodeFilter(*bytes)) {
    // The imported bytes are stored unchanged and committed before the file is renamed.
    store_.write().statement("INSERT OR REPLACE INTO learned_filter (id, model) VALUES (1, ?)").bindBytes(1, *bytes).run();
    store_.commit();
    std::error_code ec;
    std::filesystem::path imported = file_;
    imported += ".imported";
    // The rename's error is ignored. Even if the file stays, load finds the row first and never
    // reads the file again.
    std::filesystem::rename(file_, imported, ec);
    core::log("info", "filtre", std::string(FILE_NAME) + " importé dans mail.db");
    return filter;
  } else {
    problem = "contenu abîmé";
  }
  // Never read again: the filter learns anew.
  auto aside = moveAside(file_);
  core::log("warn", "filtre",
            std::string(FILE_NAME) + " illisible (" + problem + ") : le filtre appris repart de zéro" +
                (aside ? ", ancien fichier gardé sous " + aside->filename().string() : std::string()));
  return std::nullopt;
}

void LearnedFilterStore::save(StoredFilter filter) {
  std::uint64_t mine;
  {
    std::lock_guard lock(pending_->mutex);
    // Each save takes a new number. Both the encoder and writeEncoded compare their number against
    // latest to drop superseded models.
    mine = ++pending_->latest;
  }
  auto snapshot = std::make_shared<StoredFilter>(std::move(filter));
  boost::asio::post(writer_, [this, pending = pending_, mine, snapshot] {
    {
      std::lock_guard lock(pending->mutex);
      if (pending->latest != mine) return;  // a newer model follows
    }
    std::string bytes = encodeFilter(*snapshot);
    {
      std::lock_guard lock(pending->mutex);
      // Checked again after encoding, since a newer save may have been asked for while this one
      // encoded.
      if (pending->latest != mine) return;
      pending->encoded = mine;
      pending->bytes = std::move(bytes);
    }
    // Only a weak pointer crosses to the loop, so once Pending is gone the posted write does
    // nothing.
    std::weak_ptr<Pending> alive = pending;
    boost::asio::post(executor_, [this, alive] {
      if (alive.lock()) writeEncoded();
    });
  });
}

void LearnedFilterStore::writeEncoded() {
  std::optional<std::string> bytes;
  {
    std::lock_guard lock(pending_->mutex);
    // Bytes of an older save are left unwritten, because the newer save posts its own write.
    if (pending_->encoded != pending_->latest) return;
    bytes = std::move(pending_->bytes);
    pending_->bytes.reset();
  }
  if (!bytes) return;
  try {
    // Not committed here; flush commits after writing.
    store_.write().statement("INSERT OR REPLACE INTO learned_filter (id, model) VALUES (1, ?)").bindBytes(1, *bytes).run();
  } catch (const std::exception& e) {
    core::log("warn", "filtre", "Enregistrement du filtre appris impossible : " + std::string(e.what()));
  }
}

// Waits for a marker posted behind every queued encode, so the latest bytes are already in
// Pending. It then writes and commits them on the calling thread. Called from the writer thread
// itself, the wait would never end.
void LearnedFilterStore::flush() {
  std::promise<void> done;
  auto future = done.get_future();
  boost::asio::post(writer_, [&done] { done.set_value(); });
  future.wait();
  writeEncoded();
  store_.commit();
}

}  // namespace bm::service
