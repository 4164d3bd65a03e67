// A remote get from owners that answer in every way a peer may: messages as protobuf encodes them
// (a node of the previous version), with a field a later version may add, empty ones, a miss, a
// failure midway and a damaged message. The reader yields exactly the value or fails; neither a
// failure nor a damaged message ever reads as the value's end.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/method_handler.h>

#include "base/context.h"
#include "cache.grpc.pb.h"
#include "quarn/coordinator/router/testing/router_testing.h"
#include "quarn/coordinator/router/rpc_status.h"
#include "quarn/server/testing/node_testing.h"
#include "support/log_capture.h"

namespace quarn::server {
namespace {

// A peer whose Get answers each key with the scripted message bytes, then the scripted status.
class ScriptedOwner final : public cache::CacheService::Service {
 public:
  struct Script {
    std::vector<std::string> messages;
    grpc::Status end;
  };

  explicit ScriptedOwner(std::map<std::string, Script> scripts) : scripts_(std::move(scripts)) {
    using Stream = grpc::ServerSplitStreamer<cache::GetRequest, grpc::ByteBuffer>;
    MarkMethodStreamed(2,  // Get, whose messages are written here as raw bytes
                       new grpc::internal::SplitServerStreamingHandler<cache::GetRequest, grpc::ByteBuffer>(
                           [this](grpc::ServerContext*, Stream* stream) {
                             cache::GetRequest req;
                             if (!stream->Read(&req)) return grpc::Status(grpc::StatusCode::INTERNAL, "no request");
                             const Script& script = scripts_.at(req.key());
                             for (const std::string& bytes : script.messages) {
                               grpc::Slice slice(bytes);
                               stream->Write(grpc::ByteBuffer(&slice, 1));
                             }
                             return script.end;
                           }));
  }

 private:
  const std::map<std::string, Script> scripts_;
};

std::string Encoded(const std::string& data) {
  cache::GetResponse msg;
  msg.set_data(data);
  return msg.SerializeAsString();
}

TEST(RemoteGet, ReadsWhatEveryKindOfOwnerSendsAndNeverTakesAFailureForTheEnd) {
  enum class Outcome { kValue, kMiss, kOpenFails, kReadFails };
  struct Case {
    std::string key;
    ScriptedOwner::Script script;
    Outcome want;
    std::string data;  // kValue: the value; kReadFails: what was read before the failure
    grpc::StatusCode code = grpc::StatusCode::OK;  // the failure's code
  };
  const grpc::Status unavailable(grpc::StatusCode::UNAVAILABLE, "owner went away");
  const std::vector<Case> cases = {
      {"protobuf-encoded", {{Encoded("ab"), Encoded(std::string(70000, 'x')), Encoded("cd")}, {}},
       Outcome::kValue, "ab" + std::string(70000, 'x') + "cd"},
      {"a later version's field", {{Encoded("ab") + std::string("\x10\x01", 2), Encoded("cd")}, {}},
       Outcome::kValue, "abcd"},
      {"empty messages around the data", {{"", Encoded("xyz"), ""}, {}}, Outcome::kValue, "xyz"},
      {"an empty value", {{}, {}}, Outcome::kValue, ""},
      {"a miss", {{}, grpc::Status(grpc::StatusCode::NOT_FOUND, "key not found")}, Outcome::kMiss, ""},
      {"a failure before any data", {{}, unavailable}, Outcome::kOpenFails, "",
       grpc::StatusCode::UNAVAILABLE},
      {"a failure midway", {{Encoded("ab")}, unavailable}, Outcome::kReadFails, "ab",
       grpc::StatusCode::UNAVAILABLE},
      {"a damaged message midway", {{Encoded("ab"), std::string("\x0a\x05xy", 4), Encoded("cd")}, {}},
       Outcome::kReadFails, "ab", grpc::StatusCode::INTERNAL},
      {"a damaged first message", {{std::string("\x0a\x05xy", 4)}, {}}, Outcome::kOpenFails, "",
       grpc::StatusCode::INTERNAL},
  };
  std::map<std::string, ScriptedOwner::Script> scripts;
  for (const Case& c : cases) scripts[c.key] = c.script;
  ScriptedOwner owner(std::move(scripts));
  router::testing::TestServer owner_server(owner);

  kav::testing::LogCapture logs;  // the failures' warnings
  testing::HashRing ring;
  testing::TestNode reader("reader", &ring);
  reader.Serve();
  ring.AddNode("scripted", owner_server.Address());
  for (const Case& c : cases) ring.Pin(c.key, "scripted");

  const auto ctx = kav::Background();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto opened = reader.Ops().Get(*ctx, c.key, 0, std::nullopt);
    if (c.want == Outcome::kOpenFails) {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(router::StatusCodeOf(opened.error()), c.code) << opened.error().What();
      continue;
    }
    ASSERT_TRUE(opened.has_value()) << opened.error().What();
    if (c.want == Outcome::kMiss) {
      EXPECT_EQ(*opened, nullptr);
      continue;
    }
    ASSERT_NE(*opened, nullptr);
    std::string got;
    std::optional<kav::Error> failure;
    char buf[3];  // small reads: a message is handed out in pieces
    while (true) {
      auto n = (*opened)->Read(buf);
      if (!n) {
        failure = n.error();
        break;
      }
      if (*n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_EQ(got, c.data);
    if (c.want == Outcome::kValue) {
      EXPECT_FALSE(failure.has_value()) << failure->What();
    } else {
      ASSERT_TRUE(failure.has_value()) << "the read ended as if the value were whole";
      EXPECT_EQ(router::StatusCodeOf(*failure), c.code) << failure->What();
    }
  }
}

}  // namespace
}  // namespace quarn::server
