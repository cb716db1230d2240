#pragma once
// The one-time move of an older engine's `state.json` (one JSON object holding everything the
// engine had learned) into the store.
#include <cstddef>
#include <filesystem>

#include "common/json.h"
#include "engine/core/sqlite.h"

namespace bm::core {

// Imports `<dataDir>/state.json` in one transaction, then keeps the file as `state.json.imported`.
// A file that cannot be read is kept aside as `<name>.corrupt-<time>` and nothing is imported; a
// file already imported (a stop came before it was renamed) is only renamed. Failures are logged.
void importStateFile(Db& db, const std::filesystem::path& dataDir);
// Puts what a state object holds into the store (inside the caller's transaction); answers the
// number of triage records.
std::size_t importState(Db& db, const json::object& state);

}  // namespace bm::core
