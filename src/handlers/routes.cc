// Route order matters: the first full match wins, so the specific sub-resource routes come before
// the plain object and bucket routes, and routes 31-41 repeat 20-30 for a path with a trailing
// slash.
#include "handlers/routes.h"

#include "handlers/checks.h"
#include "handlers/endpoints.h"
#include "handlers/error_handling.h"
#include "handlers/profiling.h"

namespace kav::handlers {

namespace {

using http::QueryValues;
using Action = std::function<void(http::ResponseWriter&, http::Request&, const RouteVars&)>;
using Methods = std::vector<std::string>;
using Condition = std::function<bool(const QueryValues&)>;

// True whenever the parameter is present, even with no value, so "?uploads" and "?location=" both
// match.
Condition Has(std::string name) {
  return [name = std::move(name)](const QueryValues& q) { return q.Has(name); };
}

// A Service operation bound to the service, as HandleWithError runs it.
using ServiceMethod = Result<void> (Service::*)(http::ResponseWriter&, http::Request&);

// The operation is called through the member pointer on the bound service, with the writer and
// request that HandleWithError passes to the lambda rather than w and r directly.
void Run(Service& service, ServiceMethod method, http::ResponseWriter& w, http::Request& r) {
  HandleWithError(w, r, [&](http::ResponseWriter& tw, http::Request& tr) { return (service.*method)(tw, tr); });
}

// The bucket check, then the operation.
Action Checked(Service& service, ServiceMethod method) {
  // The service is captured by reference, so it must outlive the router. When the bucket name
  // fails the check, the operation never runs; the tests show a 400 InvalidBucketName in that
  // case.
  return [&service, method](http::ResponseWriter& w, http::Request& r, const RouteVars& vars) {
    if (ValidateBucketName(w, r, vars.bucket)) Run(service, method, w, r);
  };
}

Action ObjectOperation(Service& service) {
  return [&service](http::ResponseWriter& w, http::Request& r, const RouteVars& vars) {
    if (!ValidateBucketName(w, r, vars.bucket)) return;
    ServiceMethod method = nullptr;
    if (r.method == "PUT") {
      // A copy carries no body of its own, so it skips the length check. The tests send a copy PUT
      // with no Content-Length.
      if (!r.headers.Get("X-Amz-Copy-Source").empty()) {
        method = &Service::HandleCopyObject;
      } else {
        // Only a plain PUT is checked. The tests show 411 MissingContentLength or 400
        // BadContentLength, and the service is never called.
        if (!ValidateContentLength(w, r)) return;
        method = &Service::HandlePutObject;
      }
    } else if (r.method == "GET") {
      method = &Service::HandleGetObject;
    } else if (r.method == "HEAD") {
      method = &Service::HandleHeadObject;
    } else {
      // The plain object route admits only GET, HEAD, PUT and DELETE, so this branch is DELETE.
      method = &Service::HandleDeleteObject;
    }
    Run(service, method, w, r);
  };
}

// Routes 20-30, for /{bucket} or, with `kind` kBucketSlash, /{bucket}/.
void AddBucketRoutes(Router& router, Service& service, PathKind kind) {
  // Built once and copied into each route that passes the request through.
  Action pass = Checked(service, &Service::HandlePassthrough);
  // The suffix tells the two copies of each route apart in logs, for example "bucket acl" and
  // "bucket acl (slash)".
  std::string suffix = kind == PathKind::kBucketSlash ? " (slash)" : "";
  auto add = [&](std::string name, Condition query, Methods methods, Action action) {
    router.Add(Route{name + suffix, kind, "", std::move(methods), std::move(query), std::move(action)});
  };
  add("bucket uploads", Has("uploads"), {"GET"}, pass);
  // Only list-type=2 takes this route. "?list-type=1" falls through to the plain bucket route,
  // which also passes the request through.
  add("bucket list v2", [](const QueryValues& q) { return q.Has("list-type") && q.Get("list-type") == "2"; },
      {"GET"}, pass);
  add("bucket versioning", Has("versioning"), {"GET", "PUT"}, pass);
  add("bucket acl", Has("acl"), {"GET", "PUT"}, pass);
  add("bucket lifecycle", Has("lifecycle"), {"GET", "PUT", "DELETE"}, pass);
  add("bucket policy", Has("policy"), {"GET", "PUT", "DELETE"}, pass);
  add("bucket cors", Has("cors"), {"GET", "PUT", "DELETE"}, pass);
  add("bucket tagging", Has("tagging"), {"GET", "PUT", "DELETE"}, pass);
  // Answered here from service.GetRegion(), after the bucket check, without calling a service
  // operation.
  add("bucket location", Has("location"), {"GET"},
      [&service](http::ResponseWriter& w, http::Request& r, const RouteVars& vars) {
        if (!ValidateBucketName(w, r, vars.bucket)) return;
        ServeBucketLocation(w, service.GetRegion());
      });
  // The only bucket route that admits POST, so a POST without ?delete ends in 405.
  add("bucket delete objects", Has("delete"), {"POST"}, Checked(service, &Service::HandleDeleteObjects));
  // No condition, so it matches any query. It must stay after the sub-resource routes or it would
  // take their requests.
  add("bucket", nullptr, {"GET", "HEAD", "PUT", "DELETE"}, pass);
}

}  // namespace

// The order is exact routes, then profiling, object, bucket, bucket-slash and "/". A GET of
// "/health" hits the exact route. A HEAD of it fails that route's method and goes on to the bucket
// route, which matches the bucket "health".
Router SetupRouter(Service& service, bool pprof_enabled) {
  Router router;
  router.Add(Route{"health", PathKind::kExact, "/health", {"GET"}, nullptr,
                   [](http::ResponseWriter& w, http::Request& r, const RouteVars&) { ServeHealth(w, r); }});
  router.Add(Route{"metrics", PathKind::kExact, "/metrics", {"GET"}, nullptr,
                   [](http::ResponseWriter& w, http::Request& r, const RouteVars&) { ServeMetrics(w, r); }});
  // With profiling off, "/debug/pprof/" reaches the plain object route as an object of the bucket
  // "debug".
  if (pprof_enabled) AddProfilingRoutes(router);

  Action pass = Checked(service, &Service::HandlePassthrough);
  auto object = [&](std::string name, Condition query, Methods methods, Action action) {
    router.Add(Route{std::move(name), PathKind::kObject, "", std::move(methods), std::move(query),
                     std::move(action)});
  };
  // Must come before "object upload", which also takes POST with uploadId. The tests show that
  // both a missing and a blank partNumber count as empty here, while "partNumber=3" goes on to the
  // passthrough.
  object("object complete multipart",
         [](const QueryValues& q) { return q.Has("uploadId") && q.Get("partNumber").empty(); }, {"POST"},
         Checked(service, &Service::HandleCompleteMultipartUpload));
  object("object upload", Has("uploadId"), {"PUT", "POST", "DELETE", "GET"}, pass);
  object("object create upload", Has("uploads"), {"POST"}, pass);
  object("object tagging", Has("tagging"), {"GET", "PUT", "DELETE"}, pass);
  object("object acl", Has("acl"), {"GET", "PUT"}, pass);
  // POST is not listed, so a POST to an object path that no earlier route takes gets 405.
  object("object", nullptr, {"GET", "HEAD", "PUT", "DELETE"}, ObjectOperation(service));

  // The bucket routes cannot shadow the object routes, because a path with rest "/x" matches
  // neither the kBucket nor the kBucketSlash form.
  AddBucketRoutes(router, service, PathKind::kBucket);
  AddBucketRoutes(router, service, PathKind::kBucketSlash);

  // There is no bucket here, so no bucket check. Only GET is admitted, so PUT / gets 405.
  router.Add(Route{"list buckets", PathKind::kExact, "/", {"GET"}, nullptr,
                   [&service](http::ResponseWriter& w, http::Request& r, const RouteVars&) {
                     Run(service, &Service::HandlePassthrough, w, r);
                   }});
  return router;
}

}  // namespace kav::handlers
