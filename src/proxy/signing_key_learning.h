// The response hook of transparent mode: what the upstream's answers teach the gateway about a
// client. A 2xx answer carrying X-Ostrel-Proxy-Signing-Keys hands over the client's signing keys
// (sealed for the gateway and bound to the client's access key); a 2xx answer to a read of an
// object itself (GET or HEAD of a key whose query names nothing else, as plain_object_query.h
// decides) also grants the access key on the request's bucket; a 403 withdraws that grant. A
// listing teaches keys but grants nothing.
//
// The signing-keys header is removed from every answer, whatever its status and whether or not it
// could be opened, so that it never reaches a client. Nothing here changes an answer otherwise:
// a header that is forged, tampered with or cut short is logged and ignored.
//
// Thread-safe: the stores lock themselves; nothing blocks on I/O. Runs on the task that received
// the answer, before any of it reaches the client, so a client's next request sees what its
// earlier answers taught.
#pragma once

#include "http/request.h"
#include "proxy/local_auth.h"
#include "proxy/upstream/http_client.h"

namespace kav::proxy {

// Removes the signing-keys header of `response` and, on a 2xx answer, learns the keys it carries
// for the client of `client_request` (nothing without one), granting on reads of an object.
void LearnSigningKeys(const LocalAuthConfig& config, upstream::UpstreamResponse& response,
                      const http::Request* client_request);

// On a 403 answer, withdraws the grant of the client's access key on the request's bucket.
void HandleAuthzRevocation(const LocalAuthConfig& config, const upstream::UpstreamResponse& response,
                           const http::Request* client_request);

}  // namespace kav::proxy
