// The learned-key store and the grant cache over an injected clock: lifetimes, lookups that do not
// extend them, and the background purge.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "auth/authz_cache.h"
#include "auth/derived_key_store.h"
#include "auth/errors.h"
#include "support/wait_until.h"

namespace kav::auth {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using kav::testing::WaitUntil;

constexpr std::chrono::milliseconds kFastPurge{1};

SigningKey KeyOf(uint8_t fill) {
  SigningKey key;
  key.fill(fill);
  return key;
}

TEST(DerivedKeyStore, FindsExactlyTheLearnedDateAndRegion) {
  FakeClock clock;
  DerivedKeyStore store(hours(48), clock);
  store.Store("AKID", "20240305", "us-east-1", KeyOf(1));
  store.Store("AKID", "20240306", "us-east-1", KeyOf(2));

  Result<SigningKey> k = store.GetSigningKey("AKID", "20240305", "us-east-1");
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(*k, KeyOf(1));
  k = store.GetSigningKey("AKID", "20240306", "us-east-1");
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(*k, KeyOf(2));
  for (auto [date, region] : {std::pair{"20240307", "us-east-1"}, std::pair{"20240305", "eu-west-1"}}) {
    k = store.GetSigningKey("AKID", date, region);
    ASSERT_FALSE(k.has_value());
    EXPECT_TRUE(k.error().SameAs(ErrUnknownAccessKey()));  // the sentinel itself, not wrapped
  }
  EXPECT_TRUE(store.HasKey("AKID"));
  EXPECT_FALSE(store.HasKey("AKID2"));
  EXPECT_EQ(store.Count(), 2u);
}

TEST(DerivedKeyStore, PartsHoldingNulAreNeverStoredNorFound) {
  FakeClock clock;
  DerivedKeyStore store(hours(1), clock);
  store.Store("AK", "D", std::string_view("R\0X", 3), KeyOf(1));
  EXPECT_EQ(store.Count(), 0u);
  EXPECT_FALSE(store.HasKey("AK"));
  // "AK" + NUL + "D" + NUL + "R" must not be reachable as access key "AK\0D".
  store.Store("AK", "D", "R", KeyOf(1));
  EXPECT_FALSE(store.GetSigningKey(std::string_view("AK\0D", 4), "R", "").has_value());
  EXPECT_TRUE(store.GetSigningKey("AK", "D", "R").has_value());
}

TEST(DerivedKeyStore, EntriesExpireAfterTheirLifetimeAndStoreRestartsIt) {
  FakeClock clock;
  DerivedKeyStore store(hours(0), clock);  // zero means the default lifetime
  store.Store("AKID", "20240305", "r", KeyOf(1));
  clock.Advance(kDefaultDerivedKeyTTL - seconds(1));
  EXPECT_TRUE(store.GetSigningKey("AKID", "20240305", "r").has_value());
  store.Store("AKID", "20240306", "r", KeyOf(2));  // renews the access key, not the first entry
  clock.Advance(seconds(1));
  EXPECT_FALSE(store.GetSigningKey("AKID", "20240305", "r").has_value());
  EXPECT_TRUE(store.GetSigningKey("AKID", "20240306", "r").has_value());
  EXPECT_TRUE(store.HasKey("AKID"));
  clock.Advance(kDefaultDerivedKeyTTL);
  EXPECT_FALSE(store.HasKey("AKID"));
  EXPECT_FALSE(store.GetSigningKey("AKID", "20240306", "r").has_value());
}

TEST(DerivedKeyStore, BackgroundPurgeDropsExpiredEntries) {
  FakeClock clock;
  DerivedKeyStore store(minutes(10), clock, kFastPurge);
  store.Store("A", "d", "r", KeyOf(1));
  store.Store("B", "d", "r", KeyOf(2));
  EXPECT_EQ(store.Count(), 2u);
  clock.Advance(minutes(10));
  ASSERT_TRUE(WaitUntil([&] { return store.Count() == 0; }, seconds(10), "the purge task drops the expired keys"));
  store.Close();
  store.Close();  // idempotent; the store still answers
  store.Store("C", "d", "r", KeyOf(3));
  EXPECT_TRUE(store.HasKey("C"));
}

// Both maps hold 100,000 entries; a full map pushes out the entry used longest ago, and a lookup
// counts as a use.
TEST(DerivedKeyStore, FullStorePushesOutTheLeastRecentlyUsedKey) {
  FakeClock clock;
  DerivedKeyStore store(hours(48), clock);
  auto access_key = [](size_t i) { return "AK" + std::to_string(i); };
  for (size_t i = 0; i < kMaxDerivedKeyStoreSize; ++i) store.Store(access_key(i), "d", "r", KeyOf(1));
  ASSERT_EQ(store.Count(), kMaxDerivedKeyStoreSize);
  ASSERT_TRUE(store.GetSigningKey(access_key(0), "d", "r").has_value());  // now the most recent
  ASSERT_TRUE(store.HasKey(access_key(0)));
  store.Store("AKNEW", "d", "r", KeyOf(2));
  EXPECT_EQ(store.Count(), kMaxDerivedKeyStoreSize);
  EXPECT_TRUE(store.GetSigningKey(access_key(0), "d", "r").has_value());
  EXPECT_TRUE(store.HasKey(access_key(0)));
  EXPECT_FALSE(store.GetSigningKey(access_key(1), "d", "r").has_value());
  EXPECT_FALSE(store.HasKey(access_key(1)));
  EXPECT_TRUE(store.GetSigningKey("AKNEW", "d", "r").has_value());
}

TEST(AuthzCache, GrantsArePerAccessKeyAndBucket) {
  FakeClock clock;
  AuthzCache cache(minutes(10), clock);
  cache.Grant("AKID", "photos");
  EXPECT_TRUE(cache.IsAuthorized("AKID", "photos"));
  EXPECT_FALSE(cache.IsAuthorized("AKID", "videos"));
  EXPECT_FALSE(cache.IsAuthorized("OTHER", "photos"));
  EXPECT_FALSE(cache.IsAuthorized("AKIDphotos", ""));
  cache.Revoke("AKID", "videos");  // absent: nothing happens
  EXPECT_EQ(cache.Count(), 1u);
  cache.Revoke("AKID", "photos");
  EXPECT_FALSE(cache.IsAuthorized("AKID", "photos"));
  EXPECT_EQ(cache.Count(), 0u);
  cache.Grant(std::string_view("AK\0b", 4), "x");
  EXPECT_EQ(cache.Count(), 0u);
}

TEST(AuthzCache, RegrantRestartsTheLifetimeAndLookupsDoNot) {
  FakeClock clock;
  AuthzCache cache(std::chrono::nanoseconds(0), clock);  // the default: 10 minutes
  cache.Grant("AKID", "b");
  clock.Advance(kDefaultAuthzCacheTTL - minutes(5));
  cache.Grant("AKID", "b");
  clock.Advance(minutes(9));
  EXPECT_TRUE(cache.IsAuthorized("AKID", "b"));  // 14 minutes after the first grant
  clock.Advance(minutes(1) - seconds(1));
  EXPECT_TRUE(cache.IsAuthorized("AKID", "b"));  // looked up twice, still ends on time
  clock.Advance(seconds(1));
  EXPECT_FALSE(cache.IsAuthorized("AKID", "b"));
}

// A lifetime so long that the clock plus it would overflow is held to a century, never wrapped
// into the past (which would make every grant and key dead on arrival).
TEST(ExpiringStores, EndlessLifetimesAreHeldToACentury) {
  FakeClock clock;
  AuthzCache cache(std::chrono::nanoseconds::max(), clock);
  DerivedKeyStore store(std::chrono::nanoseconds::max(), clock);
  cache.Grant("AKID", "b");
  store.Store("AKID", "d", "r", KeyOf(1));
  clock.Advance(hours(24 * 365 * 99));
  EXPECT_TRUE(cache.IsAuthorized("AKID", "b"));
  EXPECT_TRUE(store.GetSigningKey("AKID", "d", "r").has_value());
  clock.Advance(hours(24 * 365));
  EXPECT_FALSE(cache.IsAuthorized("AKID", "b"));
  EXPECT_FALSE(store.HasKey("AKID"));
}

TEST(AuthzCache, BackgroundPurgeDropsExpiredGrants) {
  FakeClock clock;
  AuthzCache cache(minutes(10), clock, kFastPurge);
  cache.Grant("A", "b1");
  cache.Grant("A", "b2");
  clock.Advance(minutes(5));
  cache.Grant("A", "b3");
  clock.Advance(minutes(5));
  ASSERT_TRUE(WaitUntil([&] { return cache.Count() == 1; }, seconds(10), "the purge task drops the expired grants"));
  EXPECT_TRUE(cache.IsAuthorized("A", "b3"));
}

}  // namespace
}  // namespace kav::auth
