// What the cache service records per outcome, read from its own counters: each call counts one
// outcome at the node that decided it, a relay counts "forwarded" (or why it could not relay) and
// its bytes once, every handler observes its duration on every way out, and a relay hands the
// owner's answer back unchanged.
#include <functional>
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quarn/common/metrics.h"
#include "quarn/server/testing/node_testing.h"

namespace quarn::server {
namespace {

using testing::Connect;
using testing::GetValue;
using testing::HashRing;
using testing::PutString;
using testing::TestNode;

double Requests(std::string_view method, std::string_view status) {
  return common::Metrics().rpc_requests.WithLabelValues(method, status).Value();
}
uint64_t Durations(std::string_view method) {
  return common::Metrics().rpc_duration.WithLabelValues(method).Collect().histogram.sample_count;
}
double Bytes(std::string_view direction) {
  return common::Metrics().stream_bytes_transferred.WithLabelValues(direction).Value();
}

// Every series a case may move, read before and after it.
struct Snapshot {
  std::map<std::string, double> values;
  static Snapshot Take() {
    kav::metrics::FoldPerThreadMetrics();  // the per-call series count per thread, as a scrape folds
    Snapshot s;
    for (const char* method : {"Put", "Get", "Delete", "PutObject", "GetTopology"}) {
      for (const char* status : {"success", "error", "invalid", "not_found", "routing_error",
                                 "hop_limit_exceeded", "forwarded", "not_clustered"}) {
        s.values[std::string(method) + "/" + status] = Requests(method, status);
      }
      s.values[std::string(method) + "/duration"] = static_cast<double>(Durations(method));
    }
    for (const char* method : {"Operations.Put", "Operations.Get"}) {
      s.values[std::string(method) + "/any"] =
          Requests(method, "success") + Requests(method, "error");
    }
    s.values["bytes/upload"] = Bytes("upload");
    s.values["bytes/download"] = Bytes("download");
    return s;
  }
  // The series that moved, with how much.
  std::map<std::string, double> Since(const Snapshot& before) const {
    std::map<std::string, double> moved;
    for (const auto& [name, value] : values) {
      if (value != before.values.at(name)) moved[name] = value - before.values.at(name);
    }
    return moved;
  }
};

class ServiceOutcomes : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* id : {"relay", "owner"}) {
      nodes_.push_back(std::make_unique<TestNode>(id, &ring_));
      nodes_.back()->Serve();
    }
    relay_ = Connect(nodes_[0]->Address());
    owner_ = Connect(nodes_[1]->Address());
  }

  HashRing ring_;
  std::vector<std::unique_ptr<TestNode>> nodes_;
  router::CacheClient relay_, owner_;
};

TEST_F(ServiceOutcomes, EachCallCountsOneOutcomeWhereItWasDecided) {
  const std::string value(300 << 10, 'v');
  for (const char* key : {"remote", "remote-miss", "orphan"}) ring_.Pin(key, "owner");
  ring_.Orphan("orphan");
  using Moved = std::map<std::string, double>;
  const auto delete_call = [](cache::CacheService::StubInterface& stub, const std::string& key) {
    grpc::ClientContext ctx;
    cache::DeleteRequest req;
    req.set_key(key);
    cache::DeleteResponse resp;
    EXPECT_TRUE(stub.Delete(&ctx, req, &resp).ok());
    return resp;
  };
  struct Case {
    const char* name;
    std::function<void()> call;
    Moved want;
  };
  const Case cases[] = {
      {"a put without a key is refused where it arrives",
       [&] { EXPECT_EQ(PutString(*relay_, "", "v").error(), "missing key"); },
       {{"Put/invalid", 1}, {"Put/duration", 1}}},
      {"a delete without a key is refused where it arrives",
       [&] { EXPECT_FALSE(delete_call(*relay_, "").success()); },
       {{"Delete/invalid", 1}, {"Delete/duration", 1}}},
      // The relay counts "forwarded"; the owner stores the value and alone counts its upload
      // bytes; the relay records no operation of its own.
      {"a relayed put",
       [&] { EXPECT_TRUE(PutString(*relay_, "remote", value).success()); },
       {{"Put/forwarded", 1}, {"Put/success", 1}, {"Put/duration", 2},
        {"bytes/upload", 1.0 * value.size()}}},
      {"a relayed get",
       [&] { EXPECT_EQ(GetValue(*relay_, "remote").data.size(), value.size()); },
       {{"Get/forwarded", 1}, {"Get/success", 1}, {"Get/duration", 2},
        {"bytes/download", 2.0 * value.size()}}},
      {"a relayed miss is counted by the owner alone",
       [&] {
         EXPECT_EQ(GetValue(*relay_, "remote-miss").status.error_code(), grpc::StatusCode::NOT_FOUND);
       },
       {{"Get/not_found", 1}, {"Get/duration", 2}}},
      // The ring's own lookup failure (no owner while a node leaves) is a routing error like any.
      {"a put whose key has no owner",
       [&] {
         EXPECT_THAT(PutString(*relay_, "orphan", "v").error(),
                     ::testing::StartsWith("routing error: no owner for the key's token"));
       },
       {{"Put/routing_error", 1}, {"Put/duration", 1}, {"bytes/upload", 0}}},
      {"a get whose key has no owner",
       [&] {
         auto got = GetValue(*relay_, "orphan");
         EXPECT_EQ(got.status.error_code(), grpc::StatusCode::UNAVAILABLE);
         EXPECT_THAT(got.status.error_message(), ::testing::StartsWith("routing error: "));
       },
       {{"Get/routing_error", 1}, {"Get/duration", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Snapshot before = Snapshot::Take();
    c.call();
    Moved want = c.want;
    std::erase_if(want, [](const auto& entry) { return entry.second == 0; });
    EXPECT_EQ(Snapshot::Take().Since(before), want);
  }
}

TEST_F(ServiceOutcomes, ARelayHandsBackTheOwnersAnswerUnchanged) {
  ring_.Pin("refused", "owner");
  nodes_[1]->Store().Close();  // the owner now fails every put, in band
  const cache::PutResponse direct = PutString(*owner_, "refused", "v");
  ASSERT_FALSE(direct.success());
  ASSERT_FALSE(direct.error().empty());

  const Snapshot before = Snapshot::Take();
  const cache::PutResponse relayed = PutString(*relay_, "refused", "v");
  EXPECT_FALSE(relayed.success());
  EXPECT_EQ(relayed.error(), direct.error()) << "the owner's own text, not the relay's";
  const auto moved = Snapshot::Take().Since(before);
  EXPECT_EQ(moved.at("Put/forwarded"), 1) << "whatever the owner's success";
  EXPECT_EQ(moved.at("Put/error"), 1) << "counted by the owner";
}

}  // namespace
}  // namespace quarn::server
