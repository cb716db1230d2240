/*
 * Registers the two learned-filter routes; each answers with the learner's summary, and the forget
 * route clears the model first, so its reply already shows the emptied state.
 */
#include "engine/service/learner_routes.h"

#include "engine/service/mail_service.h"

namespace bm::service {

void addLearnerRoutes(http::Router& router, MailService& service) {
  router.get("/filter", [&service](http::Request&) -> Task<http::Response> {
    co_return http::Response::json(service.learner().summary());
  });
  router.post("/filter/forget", [&service](http::Request&) -> Task<http::Response> {
    service.learner().forget();
    co_return http::Response::json(service.learner().summary());
  });
}

}  // namespace bm::service
