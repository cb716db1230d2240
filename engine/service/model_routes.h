#pragma once
// The routes of the analysis-model setup, at the top level of the engine's HTTP surface.
#include "engine/analysis/model_setup.h"
#include "engine/http/router.h"

namespace bm::service {
void addModelRoutes(http::Router& router, analysis::models::ModelSetup& setup);
}  // namespace bm::service
