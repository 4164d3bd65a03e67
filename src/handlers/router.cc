/*
 * Implements the lookup and dispatch for the route table. Find walks routes_ in insertion order
 * and tests each route's path, then its query condition, then its methods. A route that fails only
 * on the method sets method_mismatch, but the scan goes on, and a later route that matches in full
 * still wins and clears the flag. Serve answers with 405, with 404 text, or with the matched
 * action, which runs while ActiveConnection holds the gauge up.
 */
#include "handlers/router.h"

#include <algorithm>

#include "metrics/gateway_metrics.h"

namespace kav::handlers {

namespace {

// Splits "/seg..." into the segment and what follows it; false when the segment is empty.
bool TakeSegment(std::string_view path, std::string_view& segment, std::string_view& rest) {
  // Paths must start with '/'. For example, "/b1k/k" gives segment "b1k" and rest "/k", "/b1k"
  // gives rest "", and "//k" gives an empty segment, so it matches no pattern route.
  if (!path.starts_with('/')) return false;
  path.remove_prefix(1);
  size_t slash = path.find('/');
  segment = path.substr(0, slash);
  // The rest keeps its leading '/', which MatchPath uses to tell the bucket, bucket-slash and
  // object forms apart.
  rest = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  return !segment.empty();
}

// Holds kav_active_connections up for as long as a matched route's action runs.
class ActiveConnection {
 public:
  ActiveConnection() { metrics::ActiveConnections().Increment(); }
  ~ActiveConnection() { metrics::ActiveConnections().Decrement(); }
  ActiveConnection(const ActiveConnection&) = delete;
  ActiveConnection& operator=(const ActiveConnection&) = delete;
};

}  // namespace

// kExact compares the whole path with the pattern and leaves vars untouched. The other kinds fill
// vars only when they return true.
bool MatchPath(PathKind kind, std::string_view pattern, std::string_view path, RouteVars& vars) {
  if (kind == PathKind::kExact) return path == pattern;
  std::string_view bucket, rest;
  if (!TakeSegment(path, bucket, rest)) return false;
  switch (kind) {
    case PathKind::kBucket:
      // Only "/b1k", with nothing after the segment.
      if (!rest.empty()) return false;
      break;
    case PathKind::kBucketSlash:
      // Only "/b1k/". A path such as "/b1k//" has rest "//", so it fails here, and as an object
      // route it becomes the object "/".
      if (rest != "/") return false;
      break;
    case PathKind::kObject:
      // "/b1k/" has rest "/" (size 1), so it falls to the bucket-slash routes. "/b1k/k" has rest
      // "/k", which gives the object "k".
      if (rest.size() < 2) return false;  // "/" and at least one character
      vars.object = std::string(rest.substr(1));
      break;
    case PathKind::kExact:
      break;
  }
  vars.bucket = std::string(bucket);
  return true;
}

Router::Match Router::Find(const http::Request& r) const {
  Match match;
  const http::QueryValues& query = r.Query();
  // A fresh vars for each route, so nothing from a route tried earlier carries into the match.
  for (const Route& route : routes_) {
    RouteVars vars;
    if (!MatchPath(route.kind, route.path, r.path, vars)) continue;
    // The query is tested before the method, so a route whose query fails never counts as a method
    // mismatch. POST /b1k without ?delete fails the delete route on its query and the plain bucket
    // route on its method, which gives 405.
    if (route.query && !route.query(query)) continue;
    if (!route.methods.empty() &&
        std::find(route.methods.begin(), route.methods.end(), r.method) == route.methods.end()) {
      match.method_mismatch = true;
      continue;
    }
    match.route = &route;
    match.vars = std::move(vars);
    // An earlier route may have set the flag; a full match clears it.
    match.method_mismatch = false;
    return match;
  }
  return match;
}

void Router::Serve(http::ResponseWriter& w, http::Request& r) const {
  Match match = Find(r);
  if (match.route == nullptr) {
    if (match.method_mismatch) {
      w.WriteHeader(405);
      return;
    }
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(404);
    (void)w.WriteString("404 page not found");
    return;
  }
  // Only matched routes count toward kav_active_connections. The 404 and 405 replies above never
  // touch it.
  ActiveConnection active;
  match.route->action(w, r, match.vars);
}

}  // namespace kav::handlers
