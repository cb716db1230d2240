#include "engine/analysis/orders.h"

// Placeholder until the extraction lands: no mail gives an event.
namespace bm::analysis::orders {

const json::object& statusLabels() {
  static const json::object labels{{"confirmed", "Confirmée"},   {"shipped", "Expédiée"},
                                   {"out_for_delivery", "En livraison"}, {"attempted", "Livraison manquée"},
                                   {"delivered", "Livrée"},       {"delayed", "Retard"},
                                   {"return", "Retour"},          {"cancelled", "Annulée"},
                                   {"refunded", "Remboursée"}};
  return labels;
}

std::string statusLabel(std::string_view status) {
  const json::value* label = statusLabels().if_contains(status);
  return label && label->is_string() ? std::string(label->get_string()) : std::string(status);
}

std::optional<json::object> extract(const json::object&, const json::object*) { return std::nullopt; }
Applied apply(json::object&, const json::object&, const json::object&) { return {}; }
json::object rebuild(const json::object& oldOrders, const std::vector<json::object*>&, const std::set<std::string>&) {
  return oldOrders;
}
bool isLate(const json::object&, std::int64_t) { return false; }
std::optional<std::string> detectStatus(std::string_view, std::string_view) { return std::nullopt; }

}  // namespace bm::analysis::orders
