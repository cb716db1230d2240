#pragma once
// What every part of the engine shares: the loop, the data directory, settings and the store,
// and the thread that reads outside input beside the loop.
#include <filesystem>
#include <string>

#include "engine/core/async.h"
#include "engine/core/settings.h"
#include "engine/core/store.h"
#include "engine/core/worker.h"

namespace bm::core {

struct Context {
  Executor executor;
  std::filesystem::path dataDir;  // MAIL_DATA_DIR
  std::string key;                // MAIL_KEY as given (64 hex digits when valid)
  Settings& settings;
  Store& store;
  Worker worker{};
};

}  // namespace bm::core
