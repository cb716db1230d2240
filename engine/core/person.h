#pragma once
// Someone a mail is from or to, as mail and the records kept about it name them.
#include <optional>
#include <string>

#include "common/json.h"

namespace bm::core {

// A display name (empty if none) and an address (empty if none).
struct Person {
  std::string name;
  std::string address;
};

json::object toJson(const Person& person);
// null when there is none.
json::value toJson(const std::optional<Person>& person);
// Reads a person from JSON ({name, address}); missing fields are empty.
Person personFromJson(const json::value& value);

}  // namespace bm::core
