#pragma once
// Notices raised by the mail service, gated by the user's notification settings.
#include <string_view>

#include "engine/core/settings.h"

namespace bm::core {

// `kind` names one of the notify... settings; when that setting is false nothing is recorded.
// An empty kind always records.
void notify(Settings& settings, std::string_view kind, std::string_view title, std::string_view body);
}  // namespace bm::core
