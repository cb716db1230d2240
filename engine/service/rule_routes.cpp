/*
 * Two routes around rule suggestions. Suggest sends the user's stored corrections and a copy of
 * the settings to the Claude analysis, stamps the reply with the time and stores it as the pending
 * suggestion. Apply merges the chosen entries into four settings lists, saves them and clears the
 * stored suggestion.
 */
#include "engine/service/rule_routes.h"

#include <algorithm>

#include "common/time.h"
#include "engine/analysis/claude.h"
#include "engine/core/store_keys.h"
#include "engine/service/mail_service.h"

namespace bm::service {

namespace {
// The settings lists that apply may extend; any other body keys are ignored.
constexpr std::string_view SUGGESTED_LISTS[] = {"blockedSenders", "allowedSenders", "spamKeywords", "urgencyKeywords"};
}  // namespace

void addRuleRoutes(http::Router& router, MailService& service) {
  core::Context& context = service.context();

  router.post("/rules/suggest", [&context](http::Request&) -> Task<http::Response> {
    json::array corrections;
    for (const auto& c : core::keys::corrections(context.store.db())) corrections.emplace_back(core::toJson(c));
    // With no corrections there is nothing to learn from, so the model is not called.
    if (corrections.empty()) throw http::HttpError(400, "Pas encore de corrections de votre part à analyser.");
    // A copy: the settings may change while Claude thinks.
    json::object settings = context.settings.load();
    json::object suggestion = co_await analysis::claude::suggestRules(corrections, settings);
    suggestion["at"] = isoNow();
    core::keys::setRuleSuggestions(context.store.write(), suggestion);
    co_return http::Response::json(suggestion);
  });

  router.post("/rules/apply", [&context](http::Request& request) -> Task<http::Response> {
    const json::object& body = request.bodyObject();
    json::object patch;
    for (std::string_view key : SUGGESTED_LISTS) {
      json::array merged;
      // Deduplication keeps first-seen order: current entries stay in place, and body entries
      // already present or repeated are added once.
      auto add = [&merged](const json::value& entry) {
        if (std::find(merged.begin(), merged.end(), entry) == merged.end()) merged.push_back(entry);
      };
      if (const json::value& current = context.settings.value(key); current.is_array())
        for (const auto& entry : current.get_array()) add(entry);
      if (const json::value* extra = member(body, key); extra && extra->is_array())
        for (const auto& entry : extra->get_array()) add(entry);
      patch[key] = std::move(merged);
    }
    context.settings.save(patch);
    // Cleared with null, so the same suggestion is not offered again after it has been applied.
    core::keys::setRuleSuggestions(context.store.write(), nullptr);
    co_return http::Response::json(context.settings.publicView());
  });
}

}  // namespace bm::service
