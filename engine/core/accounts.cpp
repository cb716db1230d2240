/*
 * Keeps the engine's mail accounts in accounts.json under the data directory, with each password
 * sealed by the key given to the constructor. The file is read lazily by the first public call. A
 * missing file is seeded with a demo account. An unreadable file is either moved aside or, when
 * that fails, marked so that every later write throws. add, update and remove each build a new
 * vector, write it, and only then replace accounts_, so a failed write leaves memory and file in
 * step. A stored password that cannot be opened is kept in `unopened` and written back exactly as
 * it was read.
 */
#include "engine/core/accounts.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "common/files.h"
#include "common/js.h"
#include "common/random.h"
#include "common/regex.h"
#include "common/text.h"
#include "engine/core/log.h"
#include "engine/core/sealing.h"

namespace bm::core {

namespace {

// Upper bound, in characters, applied by clipChars to the label in add, whether the label was
// given or taken from the address.
constexpr size_t LABEL_CHARS = 30;

// Returns everything after the first '@': "a@b@c" gives "b@c", and an address without '@' gives an
// empty string.
std::string domainOf(std::string_view address) {
  auto at = address.find('@');
  return at == std::string_view::npos ? std::string() : std::string(address.substr(at + 1));
}

// Treats an explicit null the same as an absent key, so a patch with "label": null leaves the
// label alone and a stored null falls back to its default.
const json::value* given(const json::object& o, std::string_view key) {
  const json::value* v = member(o, key);
  return v && !v->is_null() ? v : nullptr;
}

// An absent, null or non-object value gives no server; an object is parsed by
// serverSettingsFromJson, defaults included.
std::optional<ServerSettings> serverOf(const json::object& o, std::string_view key) {
  const json::value* v = given(o, key);
  if (!v || !v->is_object()) return std::nullopt;
  return serverSettingsFromJson(*v);
}

// Anything but an object, including an absent key, gives an empty override map.
json::object foldersOf(const json::object& o) {
  const json::value* v = given(o, "folders");
  return v && v->is_object() ? v->get_object() : json::object();
}

// Seeded only when accounts.json does not exist; it takes the first palette colour and has no
// user, password, servers or folders.
Account demoAccount() {
  Account a;
  a.id = "demo";
  a.kind = "demo";
  a.label = "Démo";
  a.address = std::string(DEMO_ADDRESS);
  a.color = std::string(COLORS[0]);
  a.role = "pro";
  a.triage = true;
  a.enabled = true;
  return a;
}

// A record as stored; the password comes from `password` (sealed or kept as stored).
json::object record(const Account& a, const json::value& password) {
  json::object o;
  o["id"] = a.id;
  o["kind"] = a.kind;
  o["label"] = a.label;
  o["address"] = a.address;
  o["color"] = a.color;
  o["role"] = a.role;
  o["triage"] = a.triage;
  // The demo record carries no notifyAll key.
  if (!a.isDemo()) o["notifyAll"] = a.notifyAll;
  o["enabled"] = a.enabled;
  o["signature"] = a.signature;
  // Demo records stop here, so they never hold a user, password, servers or folders.
  if (a.isDemo()) return o;
  o["user"] = a.user;
  // A null password is left out entirely; view passes null, so a password never appears there.
  if (!password.is_null()) o["password"] = password;
  if (a.imap) o["imap"] = toJson(*a.imap);
  if (a.smtp) o["smtp"] = toJson(*a.smtp);
  o["folders"] = a.folders;
  return o;
}

// Defaults for absent or null keys: kind "imap", triage on only for "pro", notifyAll off, enabled
// on. Any role other than "perso" becomes "pro". The password is still the sealed text here; load
// opens it afterwards.
Account fromRecord(const json::object& o) {
  Account a;
  a.id = textMember(o, "id");
  a.kind = given(o, "kind") ? textMember(o, "kind") : "imap";
  a.label = textMember(o, "label");
  a.address = textMember(o, "address");
  a.color = textMember(o, "color");
  a.role = textMember(o, "role") == "perso" ? "perso" : "pro";
  a.triage = given(o, "triage") ? truthy(*given(o, "triage")) : a.role == "pro";
  a.notifyAll = given(o, "notifyAll") && truthy(*given(o, "notifyAll"));
  a.enabled = !given(o, "enabled") || truthy(*given(o, "enabled"));
  a.signature = textMember(o, "signature");
  a.user = textMember(o, "user");
  a.password = textMember(o, "password");
  a.imap = serverOf(o, "imap");
  a.smtp = serverOf(o, "smtp");
  a.folders = foldersOf(o);
  return a;
}

}  // namespace

bool isGmail(std::string_view address) {
  std::string domain = toLowerAscii(domainOf(address));
  return domain == "gmail.com" || domain == "googlemail.com";
}

std::vector<ServerGuess> candidates(std::string_view address) {
  if (isGmail(address))
    return {{"Gmail", {"imap.gmail.com", 993, true}, {"smtp.gmail.com", 465, true}}};
  std::string domain = domainOf(address);
  std::vector<ServerGuess> guesses;
  for (const std::string& host : {"mail." + domain, "imap." + domain, domain}) {
    std::string smtpHost = startsWith(host, "imap.") ? "smtp." + host.substr(5) : host;
    guesses.push_back({host, {host, 993, true}, {smtpHost, 465, true}});
  }
  return guesses;
}

json::object toJson(const ServerSettings& server) {
  json::object o;
  o["host"] = server.host;
  o["port"] = server.port;
  o["secure"] = server.secure;
  return o;
}

// A non-object gives the defaults: empty host, port 0, secure. The host is trimmed.
ServerSettings serverSettingsFromJson(const json::value& value) {
  ServerSettings s;
  if (!value.is_object()) return s;
  const auto& o = value.get_object();
  s.host = trim(textMember(o, "host"));
  double port = given(o, "port") ? toNumber(*given(o, "port")) : 0;
  // Only ports from 1 to 65535 are kept, truncated, so 993.7 becomes 993. A value of 0, a
  // negative, 70000 or a non-finite one becomes 0.
  s.port = std::isfinite(port) && port > 0 && port <= 65535 ? static_cast<int>(port) : 0;
  // TLS stays on unless "secure" is given and falsy.
  s.secure = !given(o, "secure") || truthy(*given(o, "secure"));
  return s;
}

Accounts::Accounts(std::filesystem::path dataDir, std::string_view key)
    : file_(std::move(dataDir) / "accounts.json"), key_(sealingKey(key)) {}

void Accounts::load() {
  // loaded_ is set before any work, so a failed load is never retried, and list keeps returning
  // what was loaded, possibly nothing.
  if (loaded_) return;
  loaded_ = true;
  std::error_code ec;
  // Only a confirmed absence seeds the demo account. If the existence check itself fails, the code
  // goes on to try reading the file. A failed first write is only logged, and the demo account
  // stays in memory.
  if (!std::filesystem::exists(file_, ec) && !ec) {
    accounts_ = {demoAccount()};
    try {
      write(accounts_);
    } catch (const std::exception& e) {
      log("error", "comptes", std::string("Écriture de accounts.json impossible : ") + e.what());
    }
    return;
  }
  auto text = readFile(file_);
  json::value stored;
  try {
    if (!text) throw std::runtime_error("lecture impossible");
    stored = parseJson(*text);
    if (!stored.is_object()) throw std::runtime_error("le fichier ne contient pas un objet");
    const json::value* list = member(stored.get_object(), "accounts");
    // A missing "accounts" key is accepted and read as no accounts; only a present non-array is
    // treated as damage.
    if (list && !list->is_array()) throw std::runtime_error("« accounts » n'est pas une liste");
  } catch (const std::exception& e) {
    // Never overwritten: the accounts it holds, passwords included, stay for the user to recover.
    loadFailure_ = e.what();
    // Moving aside is tried only when the text could be read. After a move, writes are allowed
    // again and create a fresh file. When the file could not be read, or could not be moved,
    // unreadable_ makes every later write throw.
    auto aside = text ? moveAside(file_) : std::nullopt;
    if (aside) {
      log("error", "comptes",
          "accounts.json illisible (" + std::string(e.what()) + ") : aucun compte, ancien fichier gardé sous " +
              aside->filename().string());
    } else {
      unreadable_ = "accounts.json illisible (" + std::string(e.what()) + ") : fichier laissé intact";
      log("error", "comptes", unreadable_ + ", aucune modification des comptes possible");
    }
    return;
  }
  // extra_ keeps the whole top-level object, including the old "accounts" array, which write
  // replaces.
  extra_ = stored.get_object();
  json::value list = extra_["accounts"];
  // Items that are not objects are skipped, so they are gone from the file after the next write.
  for (const auto& item : list.is_array() ? list.get_array() : json::array()) {
    if (!item.is_object()) continue;
    Account a = fromRecord(item.get_object());
    try {
      // On failure the sealed text moves into `unopened`, the password is emptied and the reason
      // is kept for view.
      a.password = openSealed(a.password, key_);
    } catch (const std::exception& e) {
      a.unopened = std::move(a.password);
      a.password.clear();
      a.passwordError = std::string("Mot de passe enregistré illisible (") + e.what() + ") : saisissez-le à nouveau";
      log("error", "comptes", "Compte " + a.address + " : mot de passe enregistré illisible (" + e.what() + ")");
    }
    accounts_.push_back(std::move(a));
  }
}

void Accounts::write(const std::vector<Account>& accounts) {
  // Checked before anything else, so nothing is ever written over a file that load could not read
  // or move aside.
  if (!unreadable_.empty()) throw std::runtime_error(unreadable_);
  json::array list;
  for (const auto& a : accounts) {
    if (!a.passwordError.empty()) {
      // An account whose stored password could not be opened is written with that stored value
      // unchanged.
      list.push_back(record(a, json::value(a.unopened)));
      continue;
    }
    // With no password, a demo account writes no password key, while every other account writes an
    // empty string.
    json::value password = a.isDemo() ? json::value(nullptr) : json::value("");
    if (!a.password.empty()) {
      // The throw happens before any write, so the file stays exactly as it was.
      if (!key_)
        throw std::runtime_error(
            "Enregistrement des comptes impossible : clé de chiffrement absente, un mot de passe ne s'écrit jamais en "
            "clair");
      password = seal(a.password, *key_);
    }
    list.push_back(record(a, password));
  }
  json::object file = extra_;
  file["accounts"] = std::move(list);
  ensureDir(file_.parent_path());
  // The file is written whole, in one step, with owner-only read and write rights (0600).
  writeFileAtomic(file_, bm::toJson(file, 2), 0600);
}

const std::vector<Account>& Accounts::list() {
  load();
  return accounts_;
}

// The pointer points into accounts_; add, update and remove replace that vector, so it must not be
// kept across those calls.
const Account* Accounts::get(std::string_view id) {
  load();
  auto it = std::find_if(accounts_.begin(), accounts_.end(), [&](const Account& a) { return a.id == id; });
  return it == accounts_.end() ? nullptr : &*it;
}

void Accounts::checkNew(const json::object& input) {
  load();
  static const Regex ADDRESS(R"(^[^@\s]+@[^@\s]+\.[^@\s]+$)");
  std::string address = toLower(trim(textMember(input, "address")));
  if (!ADDRESS.test(address)) throw std::runtime_error("Adresse invalide");
  // The demo account is skipped. Addresses are compared exactly, which works because add stores
  // them lower-cased.
  for (const auto& a : accounts_)
    if (!a.isDemo() && a.address == address) throw std::runtime_error("Ce compte existe déjà");
}

const Account& Accounts::add(const json::object& input) {
  checkNew(input);
  std::string address = toLower(trim(textMember(input, "address")));

  Account a;
  // The id is the first 8 characters of a random UUID.
  a.id = randomUuid().substr(0, 8);
  a.kind = "imap";
  std::string label = textMember(input, "label");
  a.label = clipChars(label.empty() ? address.substr(0, address.find('@')) : label, LABEL_CHARS);
  a.address = address;
  auto used = [&](std::string_view color) {
    return std::any_of(accounts_.begin(), accounts_.end(), [&](const Account& x) { return x.color == color; });
  };
  auto freeColor = std::find_if(COLORS.begin(), COLORS.end(), [&](std::string_view c) { return !used(c); });
  // The first palette colour that no account uses is chosen, and the demo account counts as a
  // user. When all six are taken, the index is accounts_.size() % 6: with 7 accounts it is 1.
  a.color = std::string(freeColor != COLORS.end() ? *freeColor : COLORS[accounts_.size() % COLORS.size()]);
  a.role = textMember(input, "role") == "perso" ? "perso" : "pro";
  a.triage = given(input, "triage") ? truthy(*given(input, "triage")) : a.role == "pro";
  a.notifyAll = given(input, "notifyAll") && truthy(*given(input, "notifyAll"));
  a.enabled = true;
  a.signature = textMember(input, "signature");
  std::string user = textMember(input, "user");
  // An empty user means the login is the address.
  a.user = user.empty() ? address : user;
  a.password = textMember(input, "password");
  a.imap = serverOf(input, "imap");
  a.smtp = serverOf(input, "smtp");
  // Checked after the record is built but before anything is written; SMTP settings are optional.
  if (!a.imap || a.imap->host.empty()) throw std::runtime_error("Serveur IMAP manquant");

  std::vector<Account> next;
  // Adding a real account drops the demo account.
  for (const auto& x : accounts_)
    if (!x.isDemo()) next.push_back(x);
  next.push_back(std::move(a));
  // The write comes first, so if it throws, accounts_ still holds the old list.
  write(next);
  accounts_ = std::move(next);
  return accounts_.back();
}

const Account& Accounts::update(std::string_view id, const json::object& patch) {
  load();
  auto it = std::find_if(accounts_.begin(), accounts_.end(), [&](const Account& a) { return a.id == id; });
  if (it == accounts_.end()) throw std::runtime_error("Compte introuvable");
  // Edits a copy, and only keys that are present and not null change it. An "imap" value that is
  // not an object clears the server.
  Account a = *it;
  if (given(patch, "label")) a.label = textMember(patch, "label");
  if (given(patch, "color")) a.color = textMember(patch, "color");
  if (given(patch, "role")) a.role = textMember(patch, "role") == "perso" ? "perso" : "pro";
  if (given(patch, "triage")) a.triage = truthy(*given(patch, "triage"));
  if (given(patch, "notifyAll")) a.notifyAll = truthy(*given(patch, "notifyAll"));
  if (given(patch, "enabled")) a.enabled = truthy(*given(patch, "enabled"));
  if (given(patch, "signature")) a.signature = textMember(patch, "signature");
  if (given(patch, "user")) a.user = textMember(patch, "user");
  if (given(patch, "imap")) a.imap = serverOf(patch, "imap");
  if (given(patch, "smtp")) a.smtp = serverOf(patch, "smtp");
  if (given(patch, "folders")) a.folders = foldersOf(patch);
  std::string password = textMember(patch, "password");
  // An empty or absent password keeps the current one. A new password also clears an unopened
  // stored value, so the next write seals the new one instead.
  if (!password.empty()) {
    a.password = password;
    a.passwordError.clear();
    a.unopened.clear();
  }
  std::vector<Account> next = accounts_;
  // The edited account replaces the one at the same position in the copy; the order of the list
  // does not change.
  next[static_cast<size_t>(it - accounts_.begin())] = a;
  write(next);
  accounts_ = std::move(next);
  // The account is looked up again after the swap, so the returned reference points into the new
  // accounts_.
  return *get(id);
}

void Accounts::remove(std::string_view id) {
  load();
  std::vector<Account> next;
  for (const auto& a : accounts_)
    if (a.id != id) next.push_back(a);
  // An unknown id neither writes nor throws. Removing the last account does not bring back the
  // demo account, because that is only seeded when the file is missing.
  if (next.size() == accounts_.size()) return;
  write(next);
  accounts_ = std::move(next);
}

json::object Accounts::view(const Account& account) {
  // The password is passed as null, so it is always left out of the view.
  json::object o = record(account, nullptr);
  // An account whose stored password could not be opened reports false here, and passwordError
  // says why.
  o["hasPassword"] = !account.password.empty();
  if (!account.passwordError.empty()) o["passwordError"] = account.passwordError;
  return o;
}

}  // namespace bm::core
