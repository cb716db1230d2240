#pragma once
// Where the learned filter is kept between runs: the file learned-filter.bin of the data
// directory, written whole to a temporary file and renamed over the old one by a writer thread,
// so a model of some megabytes never holds up the loop. Only load() and save() know the file:
// the model can move into a table of the engine's store without its users noticing.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/thread_pool.hpp>

#include "engine/analysis/learned_filter.h"
#include "engine/core/async.h"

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
  static constexpr const char* FILE_NAME = "learned-filter.bin";

  LearnedFilterStore(Executor executor, std::filesystem::path dataDir);
  ~LearnedFilterStore();

  // The stored model, or nothing. A file that cannot be read is moved aside and logged; when even
  // that fails it is never written over.
  std::optional<StoredFilter> load();
  // Writes `filter` off the loop. A save still waiting when a newer one comes is skipped. A failed
  // write is logged; the model in memory stays and the next save tries again.
  void save(StoredFilter filter);
  // Waits until every save asked so far has run (tests, the engine's stop).
  void flush();

 private:
  Executor executor_;
  std::filesystem::path file_;
  std::string keep_;  // why the file must not be written over
  std::atomic<std::uint64_t> latest_{0};
  boost::asio::thread_pool writer_{1};
};

}  // namespace bm::service
