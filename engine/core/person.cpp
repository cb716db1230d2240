/*
 * Converts a Person to and from its {name, address} JSON form; a non-object reads as an empty
 * Person, and an absent person writes as null.
 */
#include "engine/core/person.h"

namespace bm::core {

json::object toJson(const Person& person) { return {{"name", person.name}, {"address", person.address}}; }

json::value toJson(const std::optional<Person>& person) {
  return person ? json::value(toJson(*person)) : json::value(nullptr);
}

Person personFromJson(const json::value& value) {
  if (!value.is_object()) return {};
  return {stringMember(value.get_object(), "name"), stringMember(value.get_object(), "address")};
}

}  // namespace bm::core
