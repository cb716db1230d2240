#pragma once
// ISO 8601 time texts. Times are milliseconds since the Unix epoch, like JavaScript's Date.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bm {

// The one clock of the programs: every "now" is read here.
std::int64_t nowMs();
// Moves the clock by `deltaMs` from here on, so tests see what waiting does without waiting.
// Only tests call it; nothing outside the process can.
void shiftClockForTests(std::int64_t deltaMs);
// 2025-01-31T08:15:02.123Z
std::string isoUtc(std::int64_t ms);
std::string isoNow();
// Local time with its offset: 2025-01-31T09:15:02+01:00 (a zero offset is written Z, as RFC 3339 tools do)
std::string isoLocal(std::int64_t ms);
// Parses the ISO 8601 forms Date.parse accepts (date only is UTC, a time without zone is local).
std::optional<std::int64_t> parseIso(std::string_view text);
}  // namespace bm
