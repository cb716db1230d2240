/*
 * Moves the contents of an older state.json into the SQLite store, once. importStateFile returns
 * early when there is no file, only renames it when the meta table already notes an import, and
 * otherwise reads the object and runs importState inside one transaction that also writes that
 * note. importState walks every top-level key and hands each entry to the matching record module,
 * with unknown keys kept as named values. The file is renamed only after the commit, so a stop
 * between the two leads the next start to rename it without importing again.
 */
#include "engine/core/state_import.h"

#include <cmath>

#include "common/js.h"
#include "common/time.h"
#include "engine/core/contact_records.h"
#include "engine/core/json_file.h"
#include "engine/core/log.h"
#include "engine/core/order_records.h"
#include "engine/core/store_keys.h"
#include "engine/core/triage_records.h"

namespace bm::core {

namespace {

// Name of the meta row whose presence marks the import as done.
constexpr std::string_view IMPORTED = "stateImported";

bool alreadyImported(Db& db) {
  auto s = db.statement("SELECT 1 FROM meta WHERE name = ?");
  s.bind(1, IMPORTED);
  return s.step();
}

// state.json.imported, or a name beside it when an earlier import left one.
void keepImported(const std::filesystem::path& file) {
  std::filesystem::path target = file;
  target += ".imported";
  std::error_code ec;
  // An existing .imported file is never overwritten; the current time is appended, with colons
  // turned into dashes so the name stays usable on systems that reject them.
  if (std::filesystem::exists(target, ec)) {
    std::string stamp = isoNow();
    for (char& c : stamp)
      if (c == ':') c = '-';
    target += "-" + stamp;
  }
  // A failed rename is only logged; the meta row is already committed, so the next start sees
  // alreadyImported and tries the rename again.
  std::filesystem::rename(file, target, ec);
  if (ec)
    log("warn", "moteur", "state.json importé mais non renommé (" + ec.message() + ") : il ne sera plus relu");
}

// Non-finite, negative or above-UINT32_MAX values give nullopt and the entry is skipped; fractions
// are truncated, e.g. 42.7 gives 42.
std::optional<std::uint32_t> uidOf(const json::value& v) {
  double n = toNumber(v);
  if (!std::isfinite(n) || n < 0 || n > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

}  // namespace

// Opens no transaction of its own; an entry of the wrong JSON type is skipped rather than failing
// the whole import.
std::size_t importState(Db& db, const json::object& state) {
  std::size_t records = 0;
  for (const auto& kv : state) {
    std::string_view key = kv.key();
    const json::value& v = kv.value();
    if (key == "messages") {
      if (!v.is_object()) continue;
      for (const auto& entry : v.get_object()) {
        if (!entry.value().is_object()) continue;
        TriageRecord r = triageRecordFromJson(entry.value().get_object());
        r.id = entry.key();
        // Records moved before UIDs followed moves still hold their inbox UID: in their folder it
        // names another mail, or none.
        if (r.uid && r.uidFolder.value_or("INBOX") != r.folder) {
          r.uid.reset();
          r.uidFolder.reset();
        }
        records::insert(db, r, stringMember(entry.value().get_object(), "text"));
        ++records;
      }
    } else if (key == "orders") {
      if (!v.is_object()) continue;
      for (const auto& entry : v.get_object())
        if (entry.value().is_object()) orders::save(db, entry.key(), entry.value().get_object());
    } else if (key == "feedback") {
      if (!v.is_array()) continue;
      for (const auto& entry : v.get_array())
        if (entry.is_object()) keys::appendCorrection(db, correctionFromJson(entry.get_object()));
    } else if (key == "lastUids" || key == "uidValidities") {
      if (!v.is_object()) continue;
      for (const auto& entry : v.get_object())
        if (auto uid = uidOf(entry.value()))
          key == "lastUids" ? keys::setLastUid(db, entry.key(), *uid) : keys::setUidValidity(db, entry.key(), *uid);
    } else if (key == "contacts") {
      if (!v.is_object()) continue;
      for (const auto& entry : v.get_object()) {
        if (!entry.value().is_object()) continue;
        Contact c = contactFromJson(entry.value().get_object());
        // A contact whose body lacks an address takes its map key as the address.
        if (c.address.empty()) c.address = entry.key();
        contacts::save(db, c);
      }
    } else if (key == "sent") {
      if (!v.is_array()) continue;
      for (const auto& entry : v.get_array())
        if (entry.is_object()) contacts::appendSent(db, sentRecordFromJson(entry.get_object()));
    } else if (key == "ruleSuggestions") {
      // Null is the empty state's value, so nothing is stored for it.
      if (!v.is_null()) keys::setRuleSuggestions(db, v);
    } else {
      // Any other key is kept as it stands, as JSON text under its own name.
      keys::keepOther(db, key, v);
    }
  }
  return records;
}

void importStateFile(Db& db, const std::filesystem::path& dataDir) {
  const std::filesystem::path file = dataDir / "state.json";
  std::error_code ec;
  // symlink_status, so a link named state.json counts as present even when its target is gone;
  // only a missing entry returns early.
  if (std::filesystem::symlink_status(file, ec).type() == std::filesystem::file_type::not_found) return;
  if (alreadyImported(db)) {
    keepImported(file);
    return;
  }
  StoredObject stored = readObjectFile(file, "rien n'est importé");
  if (!stored.object) return;
  std::size_t records = 0;
  try {
    db.exec("BEGIN");
    records = importState(db, *stored.object);
    // The note goes in the same transaction as the data, so both commit or neither does.
    db.statement("INSERT INTO meta (name, value) VALUES (?, ?)").bind(1, IMPORTED).bind(2, isoNow()).run();
    db.exec("COMMIT");
  } catch (const std::exception& e) {
    // Guarded, because a failed statement can already have ended the transaction.
    if (db.inTransaction()) db.exec("ROLLBACK");
    // The file stays in place with no meta row, so the next start imports it again.
    log("error", "moteur", std::string("state.json non importé (") + e.what() + ") : il sera relu au prochain démarrage");
    return;
  }
  keepImported(file);
  log("info", "moteur",
      "state.json importé dans mail.db (" + std::to_string(records) + " fiches de tri), gardé sous state.json.imported");
}

}  // namespace bm::core
