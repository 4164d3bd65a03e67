// An ordered route table: the first route whose path, query condition and method all match a
// request handles it. Paths are matched on the decoded request path exactly as received (no
// cleaning: doubled slashes and dot segments stay part of the key). When no route matches but one
// matched in everything except the method, the reply is 405 with an empty body; when none matches
// at all, 404 "404 page not found". A matched route runs inside the connection-tracking middleware
// (kav_active_connections +1 for the duration of its action).
//
// Built once, then read-only: Serve is safe to call from many connection tasks at once.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "http/request.h"
#include "http/response_writer.h"

namespace kav::handlers {

// The path variables of a matched route.
struct RouteVars {
  std::string bucket;  // one non-empty segment without "/"
  std::string object;  // one or more characters, "/" included
};

enum class PathKind {
  kExact,        // exactly `path`
  kBucket,       // /{bucket}
  kBucketSlash,  // /{bucket}/
  kObject,       // /{bucket}/{object:.+}
};

struct Route {
  std::string name;  // for logs and tests
  PathKind kind = PathKind::kExact;
  std::string path;                  // for kExact
  std::vector<std::string> methods;  // empty: any method
  std::function<bool(const http::QueryValues&)> query;  // empty: no condition
  std::function<void(http::ResponseWriter&, http::Request&, const RouteVars&)> action;
};

class Router {
 public:
  void Add(Route route) { routes_.push_back(std::move(route)); }
  const std::vector<Route>& Routes() const { return routes_; }

  struct Match {
    const Route* route = nullptr;  // the route that handles the request, if any
    RouteVars vars;
    bool method_mismatch = false;  // no route, but one matched all but the method
  };
  Match Find(const http::Request& r) const;

  // Answers the request: the matched route's action, or 404/405.
  void Serve(http::ResponseWriter& w, http::Request& r) const;

 private:
  std::vector<Route> routes_;
};

// Path matching on its own, for the table's tests.
bool MatchPath(PathKind kind, std::string_view pattern, std::string_view path, RouteVars& vars);

}  // namespace kav::handlers
