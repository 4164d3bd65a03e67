// A RequestForwarder for tests of the proxy service: it reads and records every forwarded request,
// runs a test's hook at the moment of forwarding (to look at or change the cache while the request
// is "at the upstream"), and answers with a scripted status, headers and body.
// For tests only (header-only). Thread-safe for the recording; the script is set before use.
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/readers.h"
#include "proxy/request_forwarder.h"

namespace kav::proxy::testing {

class FakeForwarder final : public RequestForwarder {
 public:
  struct Forwarded {
    std::string method;
    std::string path;
    std::string raw_query;
    std::string body;  // as the upstream would have received it
  };
  struct Answer {
    int status = 200;
    http::Headers headers;
    std::string body;
    bool complete = true;  // for ForwardWithCapture: the capture was kept whole
  };

  Answer answer;
  // Runs while the request is at the "upstream", before the answer goes out.
  std::function<void(const http::Request&)> on_forward;
  // When set, DoRequestWithCreds fails with it (after on_forward ran): an unreachable upstream.
  std::optional<Error> upstream_error;
  // What ValidateAndGetCredentials gives.
  Result<ValidatedCredentials> validation = ValidatedCredentials{AuthResult::kAuthValidated, "AK", "SK"};

  std::vector<Forwarded> Requests() const {
    std::lock_guard lock(mu_);
    return forwarded_;
  }
  int ValidationCalls() const {
    std::lock_guard lock(mu_);
    return validations_;
  }

  Result<void> Forward(const ContextPtr&, http::ResponseWriter& writer,
                       const http::Request& request) const override {
    KAV_RETURN_IF_ERROR(Receive(request));
    for (const http::Headers::Field& f : answer.headers) writer.Header().Add(f.name, f.value);
    writer.WriteHeader(answer.status);
    if (answer.body.empty()) return writer.Flush();
    return writer.WriteString(answer.body);
  }

  Result<ResponseCapture> ForwardWithCapture(const ContextPtr& ctx, http::ResponseWriter& writer,
                                             const http::Request& request) const override {
    KAV_RETURN_IF_ERROR(Forward(ctx, writer, request));
    return ResponseCapture{answer.status, answer.headers, answer.body, answer.complete};
  }

  Result<ValidatedCredentials> ValidateAndGetCredentials(const http::Request&) const override {
    std::lock_guard lock(mu_);
    ++validations_;
    return validation;
  }

  Result<UpstreamResponse> DoConditionalGetRequest(const ContextPtr&, const ObjectRef&, const SigningCredentials&,
                                                   const Preconditions&, std::string_view) const override {
    return Fail("not used by these tests");
  }
  Result<UpstreamResponse> DoConditionalHeadRequest(const ContextPtr&, const ObjectRef&, const SigningCredentials&,
                                                    const Preconditions&) const override {
    return Fail("not used by these tests");
  }
  Result<UpstreamResponse> DoFullObjectRequest(const ContextPtr&, const ObjectRef&,
                                               const SigningCredentials&) const override {
    return Fail("not used by these tests");
  }
  // The scripted answer as an upstream response, recorded like a forwarded request.
  Result<UpstreamResponse> DoRequestWithCreds(const ContextPtr&, const http::Request& request,
                                              const SigningCredentials&) const override {
    KAV_RETURN_IF_ERROR(Receive(request));
    if (upstream_error) return Fail(*upstream_error);
    UpstreamResponse response;
    response.status_code = answer.status;
    response.headers = answer.headers;
    response.content_length = static_cast<int64_t>(answer.body.size());
    response.body = std::make_unique<StringReader>(answer.body);
    return response;
  }

 private:
  Result<void> Receive(const http::Request& request) const {
    Forwarded seen{request.method, request.path, request.raw_query, ""};
    std::array<char, 4096> buf;
    for (;;) {
      KAV_ASSIGN_OR_RETURN(const size_t n, request.body->Read(buf));
      if (n == 0) break;
      seen.body.append(buf.data(), n);
    }
    if (on_forward) on_forward(request);
    std::lock_guard lock(mu_);
    forwarded_.push_back(std::move(seen));
    return {};
  }

  mutable std::mutex mu_;
  mutable std::vector<Forwarded> forwarded_;  // REQUIRES: mu_ held
  mutable int validations_ = 0;               // REQUIRES: mu_ held
};

}  // namespace kav::proxy::testing
