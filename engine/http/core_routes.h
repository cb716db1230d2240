#pragma once
// The engine's routes outside the mail service: service, logs and notices.
#include "engine/http/router.h"

namespace bm::http {
void addCoreRoutes(Router& router);
}
