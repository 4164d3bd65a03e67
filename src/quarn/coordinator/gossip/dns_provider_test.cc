/*
 * Tests SimpleDNSProvider through FakeDNS, a lookup function that answers from maps and records
 * every host it is asked for. Each case can therefore check both the published addresses and which
 * names reached the resolver. The cases cover literals and host-less addresses passing through,
 * names expanded in resolver order, the fallback to configured seeds, partial versus total
 * failure, and the log level chosen per failure kind. The last test uses the real SystemLookup
 * against localhost, an .invalid name and a cancelled context.
 */
#include "quarn/coordinator/gossip/dns_provider.h"

#include <map>

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace quarn::gossip {
namespace {

using Kind = LookupFailure::Kind;

// A resolver seam: names map to addresses or to a failure of a given kind; every call is counted.
struct FakeDNS {
  std::map<std::string, std::vector<std::string>> names;
  std::map<std::string, Kind> failures;
  std::vector<std::string> asked;
  LookupFn Fn() {
    return [this](const kav::Context&, const std::string& host) -> kav::Result<std::vector<std::string>> {
      asked.push_back(host);
      if (auto f = failures.find(host); f != failures.end()) {
        // Built from an errno like the real EAI_SYSTEM path, so it carries no LookupFailure
        // payload.
        if (f->second == Kind::kNotNameService) return kav::Fail(kav::Error::FromErrno(EIO, "socket"));
        return kav::Fail(kav::Error::WithPayload("lookup failed", LookupFailure{f->second}));
      }
      if (auto n = names.find(host); n != names.end()) return n->second;
      // Names in neither map fail as not found, which is how "gone" fails below.
      return kav::Fail(kav::Error::WithPayload("no such host", LookupFailure{Kind::kNotFound}));
    };
  }
};

TEST(SimpleDNSProvider, ResolvesLiteralsAndNames) {
  struct Case {
    const char* name;
    std::vector<std::string> addrs;
    std::vector<std::string> want;
    std::vector<std::string> lookups;
  };
  const Case cases[] = {
      {"IPv4 literal with port, no lookup", {"10.0.0.5:7946"}, {"10.0.0.5:7946"}, {}},
      {"IPv6 literal in brackets, no lookup", {"[::1]:7000"}, {"[::1]:7000"}, {}},
      {"bare literal", {"10.0.0.9"}, {"10.0.0.9"}, {}},
      {"empty host: this machine, no lookup", {":7946"}, {":7946"}, {}},
      {"name with port: both families, in resolver order", {"seed.local:7000"},
       {"10.1.1.1:7000", "[fd00::1]:7000"}, {"seed.local"}},
      {"name without port: bare addresses", {"seed.local"}, {"10.1.1.1", "fd00::1"}, {"seed.local"}},
      {"mixed, order kept", {"seed.local:1", "10.0.0.5:2"}, {"10.1.1.1:1", "[fd00::1]:1", "10.0.0.5:2"},
       {"seed.local"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDNS dns;
    dns.names["seed.local"] = {"10.1.1.1", "fd00::1"};
    // Every case resolves to at least one address, so the configured seed never shows in the
    // expected list.
    SimpleDNSProvider p({"configured:1"}, nullptr, dns.Fn());
    ASSERT_TRUE(p.Resolve(*kav::Background(), c.addrs));
    EXPECT_EQ(p.Addresses(), c.want);
    EXPECT_EQ(dns.asked, c.lookups);
  }
}

TEST(SimpleDNSProvider, EmptyListFallsBackToSeeds) {
  FakeDNS dns;
  SimpleDNSProvider p({"a:1", "b:2"}, nullptr, dns.Fn());
  EXPECT_EQ(p.Addresses(), (std::vector<std::string>{"a:1", "b:2"}));  // never asked
  // An empty list resolves nothing and fails nothing, so Resolve succeeds and the seeds are still
  // offered.
  ASSERT_TRUE(p.Resolve(*kav::Background(), {}));
  EXPECT_EQ(p.Addresses(), (std::vector<std::string>{"a:1", "b:2"}));
}

TEST(SimpleDNSProvider, PartialAndTotalFailure) {
  kav::testing::LogCapture capture;
  FakeDNS dns;
  dns.names["good"] = {"10.2.2.2"};
  dns.failures["flaky"] = Kind::kTemporary;
  SimpleDNSProvider p({"good:1", "gone:1"}, nullptr, dns.Fn());

  // One name fails: success, the failure logged, only the other name's address kept.
  ASSERT_TRUE(p.Resolve(*kav::Background(), {"gone:1", "good:1"}));
  EXPECT_EQ(p.Addresses(), (std::vector<std::string>{"10.2.2.2:1"}));
  auto not_found = capture.WithMessage("DNS name not found");
  ASSERT_EQ(not_found.size(), 1u);
  EXPECT_EQ(not_found[0]["level"], "warn");
  EXPECT_EQ(not_found[0]["host"], "gone");

  // Both fail: the joined error, nothing resolved, and the configured seeds offered again.
  auto r = p.Resolve(*kav::Background(), {"gone:1", "flaky:1"});
  ASSERT_FALSE(r);
  const std::string what = r.error().What();
  EXPECT_EQ(what.rfind("all DNS resolutions failed: ", 0), 0u) << what;
  // Failures are joined by newlines in input order, each prefixed with its host.
  EXPECT_NE(what.find("gone: no such host\nflaky: lookup failed"), std::string::npos) << what;
  // The failed run published an empty list, so the configured seeds come back; the log shows that
  // list as an empty array.
  EXPECT_EQ(p.Addresses(), (std::vector<std::string>{"good:1", "gone:1"}));
  EXPECT_EQ(capture.WithMessage("DNS addresses resolved").back()["resolved"], nlohmann::json::array());
}

TEST(SimpleDNSProvider, FailureKindsPickLevelAndMessage) {
  struct Case {
    Kind kind;
    const char* message;
    const char* level;
  };
  const Case cases[] = {
      {Kind::kNotFound, "DNS name not found", "warn"},
      {Kind::kTemporary, "temporary DNS resolution failure", "warn"},
      {Kind::kOther, "DNS resolution failed", "error"},
      {Kind::kNotNameService, "failed to resolve address", "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    kav::testing::LogCapture capture;
    FakeDNS dns;
    dns.failures["h"] = c.kind;
    SimpleDNSProvider p({}, nullptr, dns.Fn());
    // The only name fails, so the result is empty and Resolve returns the failure.
    EXPECT_FALSE(p.Resolve(*kav::Background(), {"h:1"}));
    auto records = capture.WithMessage(c.message);
    ASSERT_EQ(records.size(), 1u) << capture.All();
    EXPECT_EQ(records[0]["level"], c.level);
    EXPECT_EQ(records[0]["host"], "h");
    EXPECT_TRUE(records[0].contains("error"));
  }
}

TEST(SimpleDNSProvider, SystemLookupOfLocalhost) {
  // Needs a working system resolver; names under .invalid are reserved never to resolve.
  auto ips = SystemLookup()(*kav::Background(), "localhost");
  ASSERT_TRUE(ips) << ips.error().What();
  EXPECT_FALSE(ips->empty());
  auto missing = SystemLookup()(*kav::Background(), "no-such-host.invalid");
  ASSERT_FALSE(missing);
  ASSERT_NE(kav::As<LookupFailure>(missing.error()), nullptr);
  // An ended context asks nothing.
  auto ended = kav::WithCancel(kav::Background());
  ended->Cancel();
  // The context ended before the call, so the lookup fails at the first check without asking the
  // resolver.
  auto cut = SystemLookup()(*ended, "localhost");
  ASSERT_FALSE(cut);
  ASSERT_NE(kav::As<LookupFailure>(cut.error()), nullptr);
  EXPECT_EQ(kav::As<LookupFailure>(cut.error())->kind, LookupFailure::Kind::kNotNameService);
}

}  // namespace
}  // namespace quarn::gossip
