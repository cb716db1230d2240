#pragma once
// The single handler of the launcher's server: host, code, cookie and origin tests, then the
// launcher's own endpoints, the engine (through its forwarder) or the web files.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/answers.h"
#include "launcher/session.h"
#include "launcher/web_files.h"

namespace bm::launcher {

class AppState;
class Engine;
class Forwarder;
class QuitTrigger;

// The launcher's own paths: exact paths, each with its methods (none listed: any method).
class RouteTable {
 public:
  using Handler = std::function<Response(const Request&)>;
  void add(std::string path, std::vector<std::string> methods, Handler handler);
  const Handler* find(std::string_view path, std::string_view method) const;

 private:
  struct Route {
    std::string path;
    std::vector<std::string> methods;
    Handler handler;
  };
  std::vector<Route> routes_;
};

// The first value of a query parameter, decoded; empty when absent.
std::string queryParam(const Request& req, std::string_view name);

// What the server does with a request: send this answer, or hand it to the engine's forwarder
// (adding the two guard headers to the engine's answer).
struct Answer {
  std::optional<Response> response;
  std::shared_ptr<Forwarder> forward;
};

class FrontDoor {
 public:
  // `key` is this run's session key (launcher/session.h).
  FrontDoor(std::string address, std::string key, Engine& engine, std::shared_ptr<QuitTrigger> quit,
            AppState& app, WebFiles files);

  // The refusal a request gets from its head alone (host, cookie, origin), before its body is read.
  // A GET offering a code passes: handle() decides once the request is whole, and a code is good once.
  std::optional<Response> screen(const Request& head) const;
  Answer handle(const Request& req) const;

 private:
  // Cookie, then origin: what every request but the ping and a good code must pass.
  std::optional<Response> admit(const Request& req) const;
  Answer dispatch(const Request& req, std::string_view path) const;

  std::string allowedHosts_[2];
  mutable Session session_;
  Engine& engine_;
  std::shared_ptr<QuitTrigger> quit_;
  RouteTable routes_;
  WebFiles files_;
};

// Sets Cache-Control "no-cache" and X-Content-Type-Options "nosniff".
void addGuardHeaders(bhttp::fields& fields);

// The page's own policy: scripts and connections only from the launcher, no plugins, never framed.
// Styles may be inline and pictures remote because the reader's frame inherits this policy and
// narrows it with its own; the page itself inserts nothing from outside as markup.
void addPagePolicy(bhttp::fields& fields);

}  // namespace bm::launcher
