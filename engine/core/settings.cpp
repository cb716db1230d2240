/*
 * Holds the settings schema, built once, and the user's values from mail.json. load starts from
 * every schema default, overlays the stored file and caches the result. save, addToList and the
 * typed readers all work on that cache, so after one successful load the file is not read again.
 * save converts each patched key by its schema type, writes the whole object atomically with mode
 * 0600 and only then replaces the cache. publicView blanks secrets before the values are handed
 * out.
 */
#include "engine/core/settings.h"

#include "common/files.h"
#include "common/js.h"
#include "common/text.h"
#include "engine/core/json_file.h"

namespace bm::core {

namespace {

// options are stored only for the select type, and help only when non-empty, so other entries
// carry neither key.
json::object entry(std::string_view group, std::string_view key, std::string_view label, std::string_view type,
                   json::value def, std::string_view help = {}, json::array options = {}) {
  json::object e;
  e["group"] = group;
  e["key"] = key;
  e["label"] = label;
  e["type"] = type;
  if (type == "select") e["options"] = std::move(options);
  e["default"] = std::move(def);
  if (!help.empty()) e["help"] = help;
  return e;
}

json::array strings(std::initializer_list<std::string_view> items) {
  json::array a;
  for (auto s : items) a.emplace_back(s);
  return a;
}

// load writes each default into one object by key, so keys must be unique; a later duplicate would
// overwrite an earlier default.
json::array buildSchema() {
  // The default of the json-typed brands setting: each name maps to the list of domains it may
  // legitimately send from.
  json::object brands;
  brands["lws"] = strings({"lws.fr", "lws-hosting.com", "lws.net"});
  brands["inpi"] = strings({"inpi.fr"});
  brands["urssaf"] = strings({"urssaf.fr"});
  brands["impots"] = strings({"dgfip.finances.gouv.fr", "impots.gouv.fr"});
  brands["cnil"] = strings({"cnil.fr"});
  brands["afnic"] = strings({"afnic.fr"});
  brands["icann"] = strings({"icann.org"});
  brands["paypal"] = strings({"paypal.com", "paypal.fr"});

  return json::array{
      entry("Dossiers", "pollMinutes", "Relève de secours (minutes)", "number", 5,
            "En plus de la réception instantanée."),
      entry("Dossiers", "folderSpam", "Dossier spam trié", "text", "Spam trié"),
      entry("Dossiers", "folderPhishing", "Dossier arnaques (phishing)", "text", "Arnaques"),
      entry("Dossiers", "folderOrders", "Dossier commandes", "text", "Commandes"),
      entry("Dossiers", "folderTrash", "Corbeille", "text", "Trash"),
      entry("Tri", "autoMoveThreshold", "Confiance min. pour ranger seul (0-1)", "number", 0.85,
            "En dessous, le mail reste dans « À traiter » avec une proposition."),
      entry("Tri", "autoMove", "Ranger automatiquement le spam/arnaques sûrs", "bool", true),
      entry("Tri", "learnedFilter", "Filtre anti-spam qui apprend de vos mails", "bool", true,
            "Il apprend de vos dossiers spam, des mails que vous gardez ou auxquels vous répondez et de vos "
            "décisions, sans rien envoyer hors de cet ordinateur, et ne range seul que le spam dont il est sûr."),
      entry("Tri", "deleteBlocked", "Supprimer les mails des expéditeurs bannis", "bool", true,
            "Seuls les expéditeurs que vous avez bannis explicitement sont supprimés. Sinon jamais de "
            "suppression automatique."),
      entry("Tri", "blockedSenders", "Expéditeurs / domaines bannis", "list", json::array{}),
      entry("Tri", "allowedSenders", "Expéditeurs / domaines de confiance", "list", json::array{}),
      entry("Tri", "notificationSenders", "Expéditeurs « notification » (jamais des clients)", "list",
            json::array{},
            "Mails automatiques de services (LWS, banque...). Rangés dans Notifs, sans relance ni réponse."),
      entry("Tri", "amazonDomains", "Domaines Amazon (jamais du spam)", "list",
            strings({"amazon.fr", "amazon.com", "amazon.de", "amazon.es", "amazon.it", "amazon.co.uk", "amazonses.com"})),
      entry("Tri", "carrierDomains", "Domaines transporteurs", "list",
            strings({"laposte.fr", "colissimo.fr", "chronopost.fr", "ups.com", "dhl.com", "dhl.fr", "fedex.com",
                     "mondialrelay.fr", "relaiscolis.com", "gls-france.com"})),
      entry("Tri", "brands", "Marques/entités usurpées → domaines légitimes", "json", brands,
            "Un mail qui cite une de ces marques mais ne vient pas d'un de ses domaines est suspect. À compléter "
            "avec les vrais domaines LWS que vous recevez."),
      entry("Tri", "spamKeywords", "Mots-clés de spam", "list",
            strings({"viagra", "casino", "crypto", "gagnez", "félicitations", "prêt rapide", "seo", "référencement",
                     "offre exclusive", "liste de diffusion"})),
      entry("Tri", "urgencyKeywords", "Mots d'urgence (arnaques)", "list",
            strings({"urgent", "suspendu", "expire", "dernier avis", "sous 24", "sous 48", "impayé", "mise en demeure",
                     "vérifiez votre compte", "action requise", "renouvellement"})),
      entry("Clients", "followUpHours", "Relance si un client attend (heures)", "number", 24),
      entry("Clients", "replyTone", "Ton des réponses", "text", "Professionnel, ni trop sec ni trop verbeux. Vouvoiement."),
      entry("Clients", "signature", "Signature", "textarea", "Cordialement,"),
      entry("Claude", "claudeAuth", "Connexion à Claude", "select", "apikey",
            "apikey = clé d'API Anthropic ; account = votre abonnement Claude, via la commande « claude » "
            "(Claude Code) déjà connectée.",
            strings({"apikey", "account"})),
      entry("Claude", "anthropicApiKey", "Clé d'API Anthropic", "secret", "",
            "Nécessaire pour que Claude analyse les cas ambigus et rédige les réponses (console.anthropic.com). "
            "Sans clé, seuls les règles et le modèle local trient."),
      entry("Claude", "claudeEnabled", "Utiliser Claude pour les cas ambigus et les réponses", "bool", false),
      entry("Claude", "claudeModel", "Modèle", "text", "sonnet"),
      entry("Claude", "claudeMaxChars", "Caractères max envoyés par mail", "number", 3000),
      entry("Claude", "claudeAnalyzeBelow", "Analyser si confiance des règles inférieure à", "number", 0.85),
      entry("Claude", "localEnabled", "Pré-tri par le modèle local (Ollama) avant Claude", "bool", true,
            "Les règles passent d'abord, puis le modèle local ; Claude ne voit que ce qui reste incertain ou "
            "sensible (client, arnaque possible, commande à confirmer)."),
      entry("Claude", "localModel", "Modèle local", "text", "qwen2.5:7b"),
      entry("Claude", "localConfidence", "Confiance min. du modèle local pour trancher seul (0-1)", "number", 0.9),
      entry("Claude", "localTimeoutSec", "Délai max d'une analyse locale (secondes)", "number", 120),
      entry("Tri", "trackOrdersEverywhere", "Suivre les commandes dans les boîtes non triées (Gmail perso)", "bool",
            true,
            "Aucun rangement ni classement : seuls les mails de commande/colis sont repérés (règles, puis modèle "
            "local) pour alimenter le suivi."),
      entry("Notifications", "notifyClient", "Nouveau mail client", "bool", true),
      entry("Notifications", "notifyOrderChange", "Changement d'état d'une commande", "bool", true),
      entry("Notifications", "notifyFollowUp", "Client en attente trop longtemps", "bool", true),
      entry("Notifications", "notifyOrderLate", "Commande en retard", "bool", true),
      entry("Notifications", "notifyReview", "Mail douteux à trancher", "bool", false),
  };
}

// Turns a submitted value into its stored form for a schema type; any type not tested here, such
// as text, textarea or select, is stored as text.
json::value convert(std::string_view type, const json::value& v) {
  if (type == "number") return numberValue(toNumber(v));
  // Only true, a non-zero number or a non-empty text turn a switch on; a list or an object does not.
  if (type == "bool") return !v.is_structured() && truthy(v);
  // A list may come as an array or as one text with an entry per line; e.g. "a.fr\n  \n b.fr "
  // gives ["a.fr", "b.fr"], since each entry is trimmed and empty ones dropped.
  if (type == "list") {
    json::array items;
    if (v.is_array()) {
      items = v.get_array();
    } else {
      for (auto& line : splitLines(toText(v))) items.emplace_back(line);
    }
    json::array out;
    for (const auto& item : items) {
      std::string t = trim(toText(item));
      if (!t.empty()) out.emplace_back(t);
    }
    return out;
  }
  if (type == "json") {
    // A JSON text is parsed here; if it does not parse, save throws before writing, so neither the
    // file nor the cache changes. Any non-text value is stored as given.
    if (v.is_string()) return parseJson(v.get_string());
    return v;
  }
  return json::value(toText(v));
}

}  // namespace

// Only the path is set; nothing is read before the first load.
Settings::Settings(std::filesystem::path dataDir) : file_(std::move(dataDir) / "mail.json") {}

const json::array& Settings::schema() {
  // A function-local static builds the schema once, on first use, shared by every Settings object.
  static const json::array s = buildSchema();
  return s;
}

const json::object& Settings::load() {
  if (current_) return *current_;
  json::object settings;
  for (const auto& e : schema()) {
    const auto& o = e.get_object();
    settings[o.at("key").get_string()] = o.at("default");  // a deep copy
  }
  auto stored = readObjectFile(file_, "réglages par défaut");
  // When the file yields no object, the defaults stand alone; keep_ holds the reason the file must
  // not be overwritten, which save checks before it writes.
  if (stored.object) overlay(settings, *stored.object);
  keep_ = std::move(stored.keep);
  current_ = std::move(settings);
  return *current_;
}

const json::object& Settings::save(const json::object& patch) {
  // Works on a copy, so a conversion that throws leaves the cached settings untouched.
  json::object next = load();
  for (const auto& e : schema()) {
    const auto& o = e.get_object();
    std::string_view key = o.at("key").get_string();
    std::string_view type = o.at("type").get_string();
    auto it = patch.find(key);
    // Only schema keys are taken from the patch; any other key in it is ignored.
    if (it == patch.end()) continue;
    if (type == "secret") {
      // An empty or false secret means unchanged, so a form that shows secrets as "" (as
      // publicView gives them) can be saved without erasing them.
      if (!truthy(it->value())) continue;
      next[key] = toText(it->value());
      continue;
    }
    next[key] = convert(type, it->value());
  }
  // Refuses to write while load found mail.json unusable, so that file is never replaced by
  // defaults plus a patch.
  if (!keep_.empty()) throw std::runtime_error(keep_);
  writeFileAtomic(file_, bm::toJson(next, 2), 0600);
  // The cache changes only after the write has succeeded.
  current_ = std::move(next);
  return *current_;
}

json::object Settings::publicView() {
  json::object values = load();
  for (const auto& e : schema()) {
    const auto& o = e.get_object();
    if (o.at("type").get_string() != "secret") continue;
    std::string key(o.at("key").get_string());
    auto it = values.find(key);
    // A secret counts as set when it is truthy, the same test save uses to keep an old secret.
    bool set = it != values.end() && truthy(it->value());
    // E.g. a stored anthropicApiKey leaves as "" with anthropicApiKeySet true; without one,
    // anthropicApiKeySet is false.
    values[key] = "";
    values[key + "Set"] = set;
  }
  return json::object{{"values", std::move(values)}, {"schema", schema()}};
}

// Saves a one-key patch, so the whole list passes through convert like any other list value
// (trimmed, empties dropped). The duplicate test compares exact text, before any trimming.
void Settings::addToList(std::string_view key, std::string_view value) {
  json::array list;
  // A missing or non-array value starts an empty list.
  if (const json::value* v = member(load(), key); v && v->is_array()) list = v->get_array();
  for (const auto& item : list)
    if (item.is_string() && item.get_string() == value) return;
  list.emplace_back(value);
  save(json::object{{key, std::move(list)}});
}

const json::value& Settings::value(std::string_view key) {
  // Unknown keys get a reference to this static null, which outlives the call.
  static const json::value null;
  const json::value* v = member(load(), key);
  return v ? *v : null;
}

double Settings::number(std::string_view key) { return toNumber(value(key)); }
bool Settings::flag(std::string_view key) { return truthy(value(key)); }
std::string Settings::text(std::string_view key) {
  const json::value& v = value(key);
  // null reads as an empty string, whatever toText would make of it.
  return v.is_null() ? std::string() : toText(v);
}
// Each item is converted by toText rather than skipped when it is not a text; a non-array value
// gives an empty list.
std::vector<std::string> Settings::list(std::string_view key) {
  std::vector<std::string> out;
  const json::value& v = value(key);
  if (v.is_array())
    for (const auto& item : v.get_array()) out.push_back(toText(item));
  return out;
}

}  // namespace bm::core
