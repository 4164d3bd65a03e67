// Helpers shared by the tests of this folder (included only by *_test.cc files): requests built
// the way the HTTP server hands them over, and the fixtures under testdata/.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/credential_store.h"
#include "auth/request_signer.h"
#include "http/request.h"

namespace kav::auth::testing {

// A request as the server would hand it over: the path decoded from `raw_path`, the host taken from
// the Host header.
inline http::Request MakeRequest(std::string_view method, std::string_view raw_path,
                                 std::string_view raw_query,
                                 const std::vector<std::pair<std::string, std::string>>& headers) {
  http::Request r;
  r.method = std::string(method);
  r.raw_path = std::string(raw_path);
  Result<std::string> path = http::Unescape(raw_path, false);
  EXPECT_TRUE(path.has_value()) << raw_path;
  r.path = path.value_or("");
  r.raw_query = std::string(raw_query);
  for (const auto& [name, value] : headers) r.headers.Add(name, value);
  r.host = std::string(r.headers.Get("Host"));
  return r;
}

// The request that the upstream would receive from a signed request.
inline http::Request FromSigned(const SignedRequest& signed_request) {
  http::Request r;
  r.method = signed_request.method;
  std::string_view url = signed_request.url;
  url.remove_prefix(url.find("://") + 3);
  url.remove_prefix(std::min(url.find('/'), url.size()));
  const size_t q = url.find('?');
  r.raw_path = std::string(url.substr(0, q));
  r.raw_query = q == std::string_view::npos ? "" : std::string(url.substr(q + 1));
  Result<std::string> path = http::Unescape(r.raw_path, false);
  EXPECT_TRUE(path.has_value()) << r.raw_path;
  r.path = path.value_or("");
  r.headers = signed_request.headers;
  r.host = std::string(r.headers.Get("Host"));
  return r;
}

// A credential store holding one pair, loaded the way the gateway loads its own (from the
// environment, which is restored afterwards).
inline std::shared_ptr<CredentialStore> StoreWith(const std::string& access_key,
                                                  const std::string& secret_key) {
  auto store = std::make_shared<CredentialStore>();
  setenv("AWS_ACCESS_KEY_ID", access_key.c_str(), 1);
  setenv("AWS_SECRET_ACCESS_KEY", secret_key.c_str(), 1);
  store->LoadFromEnv();
  unsetenv("AWS_ACCESS_KEY_ID");
  unsetenv("AWS_SECRET_ACCESS_KEY");
  return store;
}

// A fixture file under src/auth/testdata, found through KAV_SOURCE_DIR (set by ctest) or by
// looking upwards from the working directory.
inline nlohmann::json LoadFixture(std::string_view name) {
  std::filesystem::path dir;
  if (const char* root = std::getenv("KAV_SOURCE_DIR")) {
    dir = std::filesystem::path(root) / "src/auth/testdata";
  } else {
    for (auto p = std::filesystem::current_path(); !p.empty(); p = p.parent_path()) {
      if (std::filesystem::exists(p / "src/auth/testdata")) {
        dir = p / "src/auth/testdata";
        break;
      }
      if (p == p.parent_path()) break;
    }
  }
  std::ifstream in(dir / name);
  if (!in) {
    ADD_FAILURE() << "fixture " << name << " not found; set KAV_SOURCE_DIR to the source root";
    return nlohmann::json::object();
  }
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

}  // namespace kav::auth::testing
