/*
 * Starts GMime exactly once, even when several threads call together.
 */
#include "engine/mail/gobject.h"

#include <gmime/gmime.h>

#include <mutex>

namespace bm::mail {

void initMime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

}  // namespace bm::mail
