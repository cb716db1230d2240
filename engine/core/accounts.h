#pragma once
// The accounts the engine serves, kept in accounts.json with their passwords sealed by MAIL_KEY.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace bm::core {

struct ServerSettings {
  std::string host;
  int port = 0;
  bool secure = true;  // TLS from the first byte; false: STARTTLS when offered
};

struct Account {
  std::string id;
  std::string kind;  // "imap" or "demo"
  std::string label;
  std::string address;
  std::string color;
  std::string role;  // "pro" or "perso"
  bool triage = true;
  bool notifyAll = false;
  bool enabled = true;
  std::string signature;
  std::string user;
  std::string password;  // in clear, in memory only
  std::optional<ServerSettings> imap;
  std::optional<ServerSettings> smtp;
  json::object folders;  // folder role -> path overrides

  // Why the stored password could not be opened. While set, its stored value is written back as it
  // is (`unopened`), so the other accounts can still change, until the user gives a new password.
  std::string passwordError;
  std::string unopened;

  bool isDemo() const { return kind == "demo"; }
  // The IMAP and SMTP login: `user`, or the address when empty.
  const std::string& login() const { return user.empty() ? address : user; }
};

// A server guess for an address: its name, IMAP and SMTP settings.
struct ServerGuess {
  std::string provider;
  ServerSettings imap;
  ServerSettings smtp;
};

inline constexpr std::array<std::string_view, 6> COLORS = {"#5b7cf5", "#e8912d", "#2f9e44",
                                                           "#c2255c", "#7048e8", "#0c8599"};
inline constexpr std::string_view DEMO_ADDRESS = "demo@example.com";

bool isGmail(std::string_view address);
std::vector<ServerGuess> candidates(std::string_view address);

json::object toJson(const ServerSettings& server);
// Reads {host, port, secure}; secure defaults to true.
ServerSettings serverSettingsFromJson(const json::value& value);

class Accounts {
 public:
  // `key` is MAIL_KEY as given; anything but 64 hexadecimal digits means no key.
  Accounts(std::filesystem::path dataDir, std::string_view key);

  const std::vector<Account>& list();
  // Why accounts.json could not be read at load (even when it was moved aside since), or empty.
  const std::string& loadFailure() const { return loadFailure_; }
  const Account* get(std::string_view id);
  // Throws "Adresse invalide" or "Ce compte existe déjà": checked before any server is tried.
  void checkNew(const json::object& input);
  // Throws "Adresse invalide", "Ce compte existe déjà", "Serveur IMAP manquant" or a write failure.
  const Account& add(const json::object& input);
  // Throws "Compte introuvable" or a write failure.
  const Account& update(std::string_view id, const json::object& patch);
  void remove(std::string_view id);

  // The only form in which an account leaves the engine: no password, `hasPassword` added.
  static json::object view(const Account& account);

 private:
  void load();
  // Writes `accounts` as the file; throws, leaving the file as it was, when it must not.
  void write(const std::vector<Account>& accounts);

  std::filesystem::path file_;
  std::optional<std::string> key_;  // 32 bytes
  std::vector<Account> accounts_;
  json::object extra_;  // other top-level keys, carried along
  bool loaded_ = false;
  std::string unreadable_;  // why the file could not be read: it is never overwritten then
  std::string loadFailure_;
};

}  // namespace bm::core
