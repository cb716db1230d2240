/*
 * Decides what each request to the launcher gets. screen runs on the head alone and tests the
 * host, then the cookie and origin through admit, letting the ping and any GET that offers a code
 * pass. handle runs on the whole request: a good code is traded for the session cookie and a 303
 * to "/", and anything else goes to dispatch. dispatch tries the launcher's own routes, then hands
 * /api/ paths to the engine's forwarder, and serves web files for the rest. session_ is mutable
 * because redeeming a code changes it inside the const handle.
 */
#include "launcher/front_door.h"

#include <boost/url/parse.hpp>

#include <chrono>
#include <thread>

#include "common/random.h"
#include "common/text.h"
#include "launcher/prefs.h"
#include "launcher/quit_trigger.h"
#include "launcher/supervisor.h"

namespace bm::launcher {

namespace {

// What a page may load: see addPagePolicy.
constexpr std::string_view PAGE_POLICY =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: https: http:; "
    "font-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
    "frame-ancestors 'none'";

// Returned as 401 to any request lacking the session cookie; it leaves without the guard headers,
// since handle returns refusals before adding them.
Response accessPage() {
  Response res{bhttp::status::unauthorized, 11};
  res.set(bhttp::field::content_type, "text/html; charset=utf-8");
  addPagePolicy(res);
  res.body() =
      "<!doctype html>\n<html lang=\"fr\">\n<meta charset=\"utf-8\">\n<title>Brindlemark Mail</title>\n"
      "<body style=\"font:16px system-ui;padding:40px\">\n<h2>Accès protégé</h2>\n"
      "<p>Une adresse d'ouverture ne sert qu'une fois, dans les 2 minutes. Ouvrez Brindlemark Mail avec son "
      "raccourci : il ouvre cette page avec une adresse neuve.</p>\n";
  return res;
}

// The code a GET offers in `code`, or nothing.
std::string offeredCode(const Request& req) {
  // Only a GET can carry a code, so a POST with ?code= still needs the cookie in screen.
  return req.method() == bhttp::verb::get ? queryParam(req, "code") : std::string();
}

// The decoded path of the request target, or nothing when it cannot be parsed.
std::optional<std::string> decodedPath(const Request& req) {
  // An absolute-form or "*" target fails to parse; callers then use an empty path, which matches
  // no route.
  auto target = boost::urls::parse_origin_form(req.target());
  if (!target) return std::nullopt;
  return std::string(target->path());
}

// The first cookie of that name, from every Cookie header in order.
std::optional<std::string> cookieValue(const Request& req, std::string_view name) {
  // Parts without '=' are skipped. For example, with the header `a=1; sid = "xyz"` and the name
  // sid, the result is xyz; an empty value is still returned as a match.
  for (auto header : headerValues(req, bhttp::field::cookie)) {
    for (const auto& part : split(header, ';')) {
      std::string_view pair = trimView(part);
      auto eq = pair.find('=');
      if (eq == std::string_view::npos || trimView(pair.substr(0, eq)) != name) continue;
      std::string_view value = trimView(pair.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

}  // namespace

void RouteTable::add(std::string path, std::vector<std::string> methods, Handler handler) {
  routes_.push_back({std::move(path), std::move(methods), std::move(handler)});
}

// Routes are scanned in the order they were added, and method names must match exactly. A path
// registered only for other methods yields nullptr, so the request falls through to the /api/ test
// or the web files.
const RouteTable::Handler* RouteTable::find(std::string_view path, std::string_view method) const {
  for (const auto& route : routes_) {
    if (route.path != path) continue;
    if (route.methods.empty()) return &route.handler;
    for (const auto& m : route.methods)
      if (m == method) return &route.handler;
  }
  return nullptr;
}

// A bare "?code" with no value returns empty, the same as an absent parameter, so it counts as no
// code offered.
std::string queryParam(const Request& req, std::string_view name) {
  auto target = boost::urls::parse_origin_form(req.target());
  if (!target) return {};
  for (auto param : target->params())
    if (param.key == name) return param.has_value ? std::string(param.value) : std::string();
  return {};
}

void addGuardHeaders(bhttp::fields& fields) {
  fields.set(bhttp::field::cache_control, "no-cache");
  fields.set("X-Content-Type-Options", "nosniff");
}

void addPagePolicy(bhttp::fields& fields) {
  fields.set("Content-Security-Policy", PAGE_POLICY);
  fields.set("X-Frame-Options", "DENY");  // for browsers that ignore frame-ancestors
}

FrontDoor::FrontDoor(std::string address, std::string key, Engine& engine, std::shared_ptr<QuitTrigger> quit,
                     AppState& app, WebFiles files)
    : session_(std::move(key), std::stoi(address.substr(address.rfind(':') + 1))),
      engine_(engine),
      quit_(std::move(quit)),
      files_(std::move(files)) {
  allowedHosts_[0] = address;
  allowedHosts_[1] = "localhost:" + address.substr(address.rfind(':') + 1);

  routes_.add("/_ping", {}, [](const Request&) {
    Response res = emptyAnswer(204);
    res.set("X-Brindlemark-Mail", "1");
    return res;
  });
  routes_.add("/_quit", {"POST"}, [quit = quit_](const Request&) {
    // The answer must reach the browser before the shutdown begins.
    std::thread([quit] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      quit->pull();
    }).detach();
    return emptyAnswer(204);
  });
  app.registerRoutes(routes_);
}

std::optional<Response> FrontDoor::admit(const Request& req) const {
  auto cookie = cookieValue(req, session_.cookieName());
  // The cookie is compared in constant time, so response timing does not reveal how much of a
  // guessed value matched.
  if (!cookie || !constantTimeEquals(*cookie, session_.cookieValue())) return accessPage();
  // Browsers send Origin with every write, their own page's included: one without it is no page's.
  bool reads = req.method() == bhttp::verb::get || req.method() == bhttp::verb::head;
  if (!reads && req[bhttp::field::origin] != "http://" + std::string(req[bhttp::field::host]))
    return plainError(403, "origine refusée");
  return std::nullopt;
}

std::optional<Response> FrontDoor::screen(const Request& req) const {
  std::string_view host = req[bhttp::field::host];
  // A missing Host reads as empty and is refused too.
  if (host != allowedHosts_[0] && host != allowedHosts_[1]) return plainError(403, "hôte refusé");
  if (decodedPath(req).value_or("") == "/_ping" || !offeredCode(req).empty()) return std::nullopt;
  return admit(req);
}

Answer FrontDoor::handle(const Request& req) const {
  // The whole request is screened again, so handle holds its rules even for a caller that skipped
  // screen.
  if (auto refused = screen(req)) return {std::move(refused), nullptr};

  std::string path = decodedPath(req).value_or("");
  if (path == "/_ping") return dispatch(req, path);

  if (std::string code = offeredCode(req); !code.empty()) {
    if (session_.redeem(code, Clock::now())) {
      Response res{bhttp::status::see_other, 11};
      // No lifetime: the browser drops it when it ends, and the next run's cookie differs anyway.
      res.set(bhttp::field::set_cookie,
              session_.cookieName() + "=" + session_.cookieValue() + "; Path=/; HttpOnly; SameSite=Strict");
      res.set(bhttp::field::location, "/");
      addPagePolicy(res);
      return {std::move(res), nullptr};
    }
    // A spent, expired or foreign code opens nothing; a valid cookie beside it still does.
    if (auto refused = admit(req)) return {std::move(refused), nullptr};
  }

  Answer answer = dispatch(req, path);
  // Forwarded requests have no response here; their headers are set by the forwarder's relay.
  if (answer.response) {
    addGuardHeaders(*answer.response);
    addPagePolicy(*answer.response);
  }
  return answer;
}

Answer FrontDoor::dispatch(const Request& req, std::string_view path) const {
  // Routes are tried first, so a route registered under /api/ would shadow the engine.
  if (const auto* handler = routes_.find(path, req.method_string())) return {(*handler)(req), nullptr};
  if (startsWith(path, "/api/")) {
    if (auto forwarder = engine_.proxy()) return {std::nullopt, std::move(forwarder)};
    return {jsonError(503, "le moteur n'est pas démarré : " + engine_.problem()), nullptr};
  }
  return {files_.serve(req, path), nullptr};
}

}  // namespace bm::launcher
