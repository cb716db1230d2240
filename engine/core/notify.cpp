/*
 * Records a notice unless its kind names a known setting that is switched off; unknown kinds
 * record.
 */
#include "engine/core/notify.h"

#include "engine/core/log.h"

namespace bm::core {

void notify(Settings& settings, std::string_view kind, std::string_view title, std::string_view body) {
  if (!kind.empty() && member(settings.load(), kind) && !settings.flag(kind)) return;
  engineNotices().notify(title, body);
}

}  // namespace bm::core
