/*
 * Registers GET and PUT /config. Both answer with the settings' public view; PUT first saves the
 * request body's object into the settings.
 */
#include "engine/service/config_routes.h"

#include "engine/service/mail_service.h"

namespace bm::service {

void addConfigRoutes(http::Router& router, MailService& service) {
  auto& settings = service.context().settings;
  router.get("/config", [&settings](http::Request&) -> Task<http::Response> {
    co_return http::Response::json(settings.publicView());
  });
  router.put("/config", [&settings](http::Request& r) -> Task<http::Response> {
    settings.save(r.bodyObject());
    co_return http::Response::json(settings.publicView());
  });
}

}  // namespace bm::service
