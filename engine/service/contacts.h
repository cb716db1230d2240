#pragma once
// Contact records and sent records in the state.
#include <string>
#include <string_view>

#include "common/json.h"
#include "engine/mail/message.h"

namespace bm::service {

inline constexpr std::size_t MAX_SENT_RECORDS = 1000;
inline constexpr std::size_t SENT_SNIPPET_CHARS = 200;

// The contact of `person` (created with its defaults when new), its name filled in when still
// empty and every field of `patch` copied onto it; nothing when the person has no address.
// The caller schedules the state write.
json::object* upsertContact(json::object& state, const mail::Person& person, const json::object& patch);

// Appends a sent record, keeping the last MAX_SENT_RECORDS.
void appendSentRecord(json::object& state, std::string_view accountId, std::string_view to, std::string_view subject,
                      std::string_view text);
}  // namespace bm::service
