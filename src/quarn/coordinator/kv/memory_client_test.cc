#include "quarn/coordinator/kv/memory_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "ring.pb.h"
#include "support/blocking_call.h"

namespace quarn::kv {
namespace {

using quarn::ring::proto::Desc;

// A descriptor with one instance whose address tells the values apart.
ValuePtr DescWith(const std::string& addr) {
  auto desc = std::make_shared<Desc>();
  (*desc->mutable_instances())["node-a"].set_addr(addr);
  return desc;
}

std::string AddrOf(const ValuePtr& value) {
  if (value == nullptr) return "<none>";
  return dynamic_cast<const Desc&>(*value).instances().at("node-a").addr();
}

Client::CasFn Store(const std::string& addr) {
  return [addr](const ValuePtr&) -> kav::Result<Client::CasDecision> {
    return Client::CasDecision{DescWith(addr)};
  };
}

TEST(MemoryClient, CasStoresWhatTheCallbackReturnsAndGetReadsIt) {
  MemoryClient kv;
  auto ctx = kav::Background();
  ASSERT_EQ(kv.Get(*ctx, "ring").value(), nullptr);

  ValuePtr seen_first = DescWith("unset");
  ASSERT_TRUE(kv.CAS(*ctx, "ring", [&](const ValuePtr& current) -> kav::Result<Client::CasDecision> {
    seen_first = current;
    return Client::CasDecision{DescWith("a:1")};
  }));
  EXPECT_EQ(seen_first, nullptr);
  EXPECT_EQ(AddrOf(kv.Get(*ctx, "ring").value()), "a:1");
  EXPECT_EQ(kv.Get(*ctx, "other").value(), nullptr);

  // A callback that returns no value leaves the key as it is.
  ASSERT_TRUE(kv.CAS(*ctx, "ring", [](const ValuePtr&) -> kav::Result<Client::CasDecision> {
    return Client::CasDecision{};
  }));
  EXPECT_EQ(AddrOf(kv.Get(*ctx, "ring").value()), "a:1");
}

TEST(MemoryClient, CasRetriesOnAnInterferingUpdateAndStopsOnErrors) {
  MemoryClient kv;
  auto ctx = kav::Background();
  ASSERT_TRUE(kv.CAS(*ctx, "ring", Store("v1")));

  // The first call's answer is discarded because another writer stored in between; the second
  // call sees that writer's value and its answer is kept.
  std::vector<std::string> seen;
  ASSERT_TRUE(kv.CAS(*ctx, "ring", [&](const ValuePtr& current) -> kav::Result<Client::CasDecision> {
    seen.push_back(AddrOf(current));
    if (seen.size() == 1) {
      EXPECT_TRUE(kv.CAS(*ctx, "ring", Store("interfering")));
    }
    return Client::CasDecision{DescWith("mine after " + AddrOf(current))};
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"v1", "interfering"}));
  EXPECT_EQ(AddrOf(kv.Get(*ctx, "ring").value()), "mine after interfering");

  // Without retries the interfering value stays.
  ASSERT_TRUE(kv.CAS(*ctx, "ring", [&](const ValuePtr&) -> kav::Result<Client::CasDecision> {
    EXPECT_TRUE(kv.CAS(*ctx, "ring", Store("second interfering")));
    return Client::CasDecision{DescWith("lost"), /*retry=*/false};
  }));
  EXPECT_EQ(AddrOf(kv.Get(*ctx, "ring").value()), "second interfering");

  auto failed = kv.CAS(*ctx, "ring", [](const ValuePtr&) -> kav::Result<Client::CasDecision> {
    return kav::Fail("refused");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().What(), "refused");

  // A key that changes under every attempt ends in an error, not in an endless loop.
  auto busy = kv.CAS(*ctx, "ring", [&](const ValuePtr&) -> kav::Result<Client::CasDecision> {
    EXPECT_TRUE(kv.CAS(*ctx, "ring", Store("busy")));
    return Client::CasDecision{DescWith("never")};
  });
  ASSERT_FALSE(busy);
  EXPECT_EQ(AddrOf(kv.Get(*ctx, "ring").value()), "busy");

  auto cancelled = kav::WithCancel(ctx);
  cancelled->Cancel();
  EXPECT_FALSE(kv.CAS(*cancelled, "ring", Store("x")));
}

TEST(MemoryClient, WatchSeesTheCurrentValueThenEveryNewOneUntilTheCallbackStops) {
  MemoryClient kv;
  auto ctx = kav::Background();
  ASSERT_TRUE(kv.CAS(*ctx, "ring", Store("v1")));

  std::vector<std::string> seen;
  kav::testing::BlockingCall<bool> watch([&] {
    kv.WatchKey(*ctx, "ring", [&](const ValuePtr& value) {
      seen.push_back(AddrOf(value));
      return seen.size() < 3;
    });
    return true;
  });
  for (const char* addr : {"v2", "v3"}) {
    ASSERT_TRUE(watch.WaitUntilBlocked());
    ASSERT_TRUE(kv.CAS(*ctx, "ring", Store(addr)));
  }
  ASSERT_TRUE(watch.Result().has_value()) << "WatchKey did not return when its callback said stop";
  // Each value is seen at most once and the last one always; values stored while the callback ran
  // may be coalesced into the latest.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front(), "v1");
  EXPECT_EQ(seen.back(), "v3");
}

TEST(MemoryClient, WatchEndsWhenItsContextEnds) {
  MemoryClient kv;
  auto ctx = kav::WithCancel(kav::Background());
  int calls = 0;
  kav::testing::BlockingCall<bool> watch([&] {
    kv.WatchKey(*ctx, "ring", [&](const ValuePtr&) {
      ++calls;
      return true;
    });
    return true;
  });
  ASSERT_TRUE(watch.WaitUntilBlocked());
  ctx->Cancel();
  ASSERT_TRUE(watch.Result().has_value()) << "WatchKey did not return when its context ended";
  EXPECT_EQ(calls, 0);  // the key never had a value
}

}  // namespace
}  // namespace quarn::kv
