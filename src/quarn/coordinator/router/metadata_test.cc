/*
 * Checks how forwarded-call metadata is read, limited and carried one hop further. Table cases
 * turn wire pairs into RequestMetadata and compare whole structs with the defaulted operator==.
 * The hop limit is probed at its edge, and NextHop's failure is mapped to a gRPC code through
 * StatusCodeOf and ToStatus.
 */
#include "quarn/coordinator/router/metadata.h"

#include <gtest/gtest.h>

#include <limits>
#include <utility>
#include <vector>

#include "quarn/coordinator/router/rpc_status.h"

namespace quarn::router {
namespace {

// Incoming metadata over strings that outlive it.
IncomingMetadata Incoming(const std::vector<std::pair<std::string, std::string>>& pairs) {
  IncomingMetadata md;
  // std::multimap keeps duplicate keys in insertion order, which the "first value counts" case
  // relies on.
  for (const auto& [k, v] : pairs) md.emplace(grpc::string_ref(k), grpc::string_ref(v));
  return md;
}

TEST(ExtractRequestMetadata, ReadsWhatPeersSend) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> wire;
    RequestMetadata want;
  };
  const uint64_t max_epoch = std::numeric_limits<uint64_t>::max();
  // One past the uint64 maximum reads 0 rather than wrapping. The epoch takes no sign, while a hop
  // count takes one: "+3" is 3 and "-1" is -1, yet "+-3" and "3x" read 0. An origin with a bad or
  // truncated escape stays as sent.
  const std::vector<Case> cases = {
      {"none", {}, {}},
      {"all four",
       {{"x-ring-epoch", "42"}, {"x-hop", "2"}, {"x-forwarded", "true"}, {"x-origin", "n1"}},
       {42, 2, true, "n1"}},
      {"largest epoch", {{"x-ring-epoch", "18446744073709551615"}}, {max_epoch, 0, false, ""}},
      {"epoch out of range", {{"x-ring-epoch", "18446744073709551616"}}, {}},
      {"epoch with sign", {{"x-ring-epoch", "+5"}}, {}},
      {"hop not a number", {{"x-hop", "abc"}}, {}},
      {"hop with trailing text", {{"x-hop", "3x"}}, {}},
      {"hop with plus", {{"x-hop", "+3"}}, {0, 3, false, ""}},
      {"hop with two signs", {{"x-hop", "+-3"}}, {}},
      {"negative hop", {{"x-hop", "-1"}}, {0, -1, false, ""}},
      {"forwarded is exact", {{"x-forwarded", "True"}}, {}},
      {"first value counts", {{"x-hop", "1"}, {"x-hop", "9"}}, {0, 1, false, ""}},
      {"origin decoded", {{"x-origin", "n%C3%B6de%25"}}, {0, 0, false, "n\xc3\xb6" "de%"}},
      {"bad escape kept", {{"x-origin", "a%zz%4"}}, {0, 0, false, "a%zz%4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExtractRequestMetadata(Incoming(c.wire)), c.want);
  }
}

TEST(CheckHopCount, RefusesBeyondThree) {
  // 3 equals kMaxHops, so it is the last count accepted and 4 the first refused.
  EXPECT_TRUE(CheckHopCount(3).ok());
  EXPECT_TRUE(CheckHopCount(0).ok());
  const grpc::Status st = CheckHopCount(4);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(st.error_message(), "max hop count exceeded (4 hops, max 3)");
}

TEST(NextHop, KeepsEpochAndOriginAndCountsTheHop) {
  struct Case {
    std::string name;
    RequestMetadata incoming;
    RequestMetadata want;
  };
  // NextHop checks only the incoming count, so an incoming 3 leaves as 4, which the receiving
  // node's CheckHopCount then refuses.
  const Case cases[] = {
      {"starts on this node", {}, {0, 1, true, "local"}},
      {"relayed", {7, 1, true, "n1"}, {7, 2, true, "n1"}},
      {"relayed without origin", {7, 2, true, ""}, {7, 3, true, "local"}},
      {"last accepted hop goes out as 4", {7, 3, true, "n1"}, {7, 4, true, "n1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto next = NextHop(c.incoming, "local");
    ASSERT_TRUE(next) << next.error().What();
    EXPECT_EQ(*next, c.want);
  }

  // An incoming 4 already exceeds the limit, so the call fails before counting a hop, and the
  // message names 4, not 5.
  auto refused = NextHop({7, 4, true, "n1"}, "local");
  ASSERT_FALSE(refused);
  EXPECT_EQ(StatusCodeOf(refused.error()), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(ToStatus(refused.error()).error_message(), "max hop count exceeded (4 hops, max 3)");
}

}  // namespace
}  // namespace quarn::router
