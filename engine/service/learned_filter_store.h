#pragma once
// Where the learned filter is kept between runs: one row of the engine's store (`mail.db`), its
// model as one encoded value. Encoding a model of some megabytes runs on a thread of its own; the
// loop only hands over a copy and writes the encoded bytes. A `learned-filter.bin` of an older
// version is imported once, then kept as `learned-filter.bin.imported`.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/thread_pool.hpp>

#include "engine/analysis/learned_filter.h"
#include "engine/core/async.h"
#include "engine/core/store.h"

namespace bm::service {

struct StoredFilter {
  analysis::FilterImage image;
  std::map<std::string, std::int64_t, std::less<>> learnedAt;  // account id → when its folders were last read
};

// The file's bytes for `filter`, and back; nothing when the bytes are not a whole, sound model.
std::string encodeFilter(const StoredFilter& filter);
std::optional<StoredFilter> decodeFilter(std::string_view bytes);

class LearnedFilterStore {
 public:
  // The file an older version kept the model in.
  static constexpr const char* FILE_NAME = "learned-filter.bin";

  LearnedFilterStore(Executor executor, core::Store& store, std::filesystem::path dataDir);
  ~LearnedFilterStore();

  // The stored model, or nothing. One that cannot be read is logged and dropped: the filter
  // learns again. An older version's file is imported first (an unreadable one is moved aside).
  std::optional<StoredFilter> load();
  // Encodes `filter` off the loop, then writes it. A save still waiting when a newer one comes is
  // skipped. A failed write is logged; the model in memory stays and the next save tries again.
  void save(StoredFilter filter);
  // Writes the last save now (the engine's stop, tests); on the loop.
  void flush();

 private:
  struct Pending;
  // Writes the encoded model the writer thread left, if it is the latest.
  void writeEncoded();
  std::optional<StoredFilter> importFile();

  Executor executor_;
  core::Store& store_;
  std::filesystem::path file_;
  std::shared_ptr<Pending> pending_;
  boost::asio::thread_pool writer_{1};
};

}  // namespace bm::service
