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

constexpr std::string_view SESSION_LABEL = "bm-sess:";
constexpr std::string_view COOKIE = "bm_session";

std::string accessPage() {
  return "<!doctype html>\n<meta charset=\"utf-8\">\n<title>Brindlemark Mail</title>\n"
         "<body style=\"font:16px system-ui;padding:40px\">\n<h2>Accès protégé</h2>\n"
         "<p>Ouvrez Brindlemark Mail avec son raccourci : il lance cette page avec le bon jeton.</p>\n";
}

// The decoded path of the request target, or nothing when it cannot be parsed.
std::optional<std::string> decodedPath(const Request& req) {
  auto target = boost::urls::parse_origin_form(req.target());
  if (!target) return std::nullopt;
  return std::string(target->path());
}

// The first cookie of that name, from every Cookie header in order.
std::optional<std::string> cookieValue(const Request& req, std::string_view name) {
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

const RouteTable::Handler* RouteTable::find(std::string_view path, std::string_view method) const {
  for (const auto& route : routes_) {
    if (route.path != path) continue;
    if (route.methods.empty()) return &route.handler;
    for (const auto& m : route.methods)
      if (m == method) return &route.handler;
  }
  return nullptr;
}

std::string queryParam(const Request& req, std::string_view name) {
  auto target = boost::urls::parse_origin_form(req.target());
  if (!target) return {};
  for (auto param : target->params())
    if (param.key == name) return param.has_value ? std::string(param.value) : std::string();
  return {};
}

std::string sessionValue(std::string_view token) {
  std::string input(SESSION_LABEL);
  input += token;
  return toHex(sha256(input));
}

void addGuardHeaders(bhttp::fields& fields) {
  fields.set(bhttp::field::cache_control, "no-cache");
  fields.set("X-Content-Type-Options", "nosniff");
}

FrontDoor::FrontDoor(std::string address, std::string token, Engine& engine, std::shared_ptr<QuitTrigger> quit,
                     AppState& app, WebFiles files)
    : token_(std::move(token)),
      session_(sessionValue(token_)),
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

bool FrontDoor::authorised(const Request& req) const {
  auto cookie = cookieValue(req, COOKIE);
  return cookie && constantTimeEquals(*cookie, session_);
}

std::optional<Response> FrontDoor::screen(const Request& req) const {
  std::string_view host = req[bhttp::field::host];
  if (host != allowedHosts_[0] && host != allowedHosts_[1]) return plainError(403, "hôte refusé");
  if (decodedPath(req).value_or("") == "/_ping" || opensSession(req)) return std::nullopt;

  if (!authorised(req)) {
    Response res{bhttp::status::unauthorized, 11};
    res.set(bhttp::field::content_type, "text/html; charset=utf-8");
    res.body() = accessPage();
    return res;
  }

  bool reads = req.method() == bhttp::verb::get || req.method() == bhttp::verb::head;
  std::string_view origin = req[bhttp::field::origin];
  if (!reads && !origin.empty() && origin != "http://" + std::string(host)) return plainError(403, "origine refusée");
  return std::nullopt;
}

bool FrontDoor::opensSession(const Request& req) const {
  std::string t = queryParam(req, "t");
  return !t.empty() && req.method() == bhttp::verb::get && constantTimeEquals(t, token_);
}

Answer FrontDoor::handle(const Request& req) const {
  if (auto refused = screen(req)) return {std::move(refused), nullptr};

  std::string path = decodedPath(req).value_or("");
  if (path == "/_ping") return dispatch(req, path);

  if (opensSession(req)) {
    Response res{bhttp::status::see_other, 11};
    res.set(bhttp::field::set_cookie,
            std::string(COOKIE) + "=" + session_ + "; Path=/; Max-Age=315360000; HttpOnly; SameSite=Strict");
    res.set(bhttp::field::location, "/");
    return {std::move(res), nullptr};
  }

  Answer answer = dispatch(req, path);
  if (answer.response) addGuardHeaders(*answer.response);
  return answer;
}

Answer FrontDoor::dispatch(const Request& req, std::string_view path) const {
  if (const auto* handler = routes_.find(path, req.method_string())) return {(*handler)(req), nullptr};
  if (startsWith(path, "/api/")) {
    if (auto forwarder = engine_.proxy()) return {std::nullopt, std::move(forwarder)};
    return {jsonError(503, "le moteur n'est pas démarré : " + engine_.problem()), nullptr};
  }
  return {files_.serve(req, path), nullptr};
}

}  // namespace bm::launcher
