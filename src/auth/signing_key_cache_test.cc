#include "auth/signing_key_cache.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "auth/credential_store.h"
#include "auth/sigv4.h"

namespace kav::auth {
namespace {

struct Triple {
  std::string secret;
  std::string date;
  std::string region;
};

// Every answer is the uncached derivation, whether it was a miss, a hit, or not cacheable at all.
TEST(SigningKeyCache, ReturnsTheDerivedKeyAcrossDatesRegionsAndSecrets) {
  const Triple triples[] = {
      {"wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "20240301", "us-east-1"},
      {"wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "20240302", "us-east-1"},   // next day
      {"wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "20240301", "eu-west-1"},   // other region
      {"wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEZ", "20240301", "us-east-1"},   // other secret
      {"", "20240229", "us-east-1"},                                          // empty secret, leap day
      {"s", "20240228", ""},                                                  // empty region
      {std::string(200, 'k'), "20240303", "ap-southeast-2"},                  // secret over a block
      {"s", "20240230", "us-east-1"},                                         // no such day
      {"s", "2024030", "us-east-1"},                                          // seven digits
      {"s", "2024-3-5", "us-east-1"},                                         // not digits
      {"s", "", "us-east-1"},                                                 // no date
  };
  SigningKeyCache cache;
  for (int round = 0; round < 2; ++round) {  // the second round is answered from the cache
    for (const Triple& t : triples) {
      SCOPED_TRACE(fmt::format("round {} date {} region {}", round, t.date, t.region));
      EXPECT_EQ(cache.Get(t.secret, t.date, t.region), DeriveSigningKey(t.secret, t.date, t.region));
    }
  }
  // The last four dates name no calendar day and are never kept.
  EXPECT_EQ(cache.Size(), std::size(triples) - 4);
}

// A secret that is a prefix of another, or a region that continues the date, must not match.
TEST(SigningKeyCache, NeighbouringTriplesAreDistinct) {
  SigningKeyCache cache;
  const SigningKey a = cache.Get("secret", "20240305", "us-east-1");
  EXPECT_NE(cache.Get("secre", "20240305", "us-east-1"), a);
  EXPECT_NE(cache.Get("secret", "20240305", "us-east-"), a);
  EXPECT_NE(cache.Get("secret", "20240305", "us-east-1 "), a);
  EXPECT_EQ(cache.Get("secret", "20240305", "us-east-1"), a);
  EXPECT_EQ(cache.Size(), 4u);
}

TEST(SigningKeyCache, IsBoundedAndKeepsTheRecentlyUsed) {
  SigningKeyCache cache(4);
  const std::string hot_region = "hot-region";
  for (int i = 0; i < 50; ++i) {
    const std::string region = fmt::format("region-{}", i);
    EXPECT_EQ(cache.Get("s", "20240305", region), DeriveSigningKey("s", "20240305", region));
    cache.Get("s", "20240305", hot_region);
    EXPECT_LE(cache.Size(), 4u);
  }
  EXPECT_EQ(cache.Size(), 4u);
  EXPECT_EQ(cache.Get("s", "20240305", hot_region), DeriveSigningKey("s", "20240305", hot_region));
  EXPECT_EQ(cache.Size(), 4u);  // a hit: the hot entry was still there

  SigningKeyCache none(0);
  EXPECT_EQ(none.Get("s", "20240305", "r"), DeriveSigningKey("s", "20240305", "r"));
  EXPECT_EQ(none.Size(), 0u);
}

TEST(SigningKeyCache, PastDatesDropOut) {
  SigningKeyCache cache;
  cache.Get("s", "20240301", "r");
  cache.Get("s", "20240302", "r");
  cache.Get("s", "20240309", "r");  // eight days after the first: all three still usable
  EXPECT_EQ(cache.Size(), 3u);
  cache.Get("s", "20240310", "r");  // now the first is more than eight days back
  EXPECT_EQ(cache.Size(), 3u);
  cache.Get("s", "20240401", "r");  // across a month: everything before 24 March leaves
  EXPECT_EQ(cache.Size(), 1u);
  // A date older than the window is still answered right, but not kept.
  EXPECT_EQ(cache.Get("s", "20240301", "r"), DeriveSigningKey("s", "20240301", "r"));
  EXPECT_EQ(cache.Size(), 1u);
}

// Many threads over more triples than the cache holds, so hits, misses, evictions and duplicate
// insertions all race; every answer must still be the derivation. Run under TSan as well.
TEST(SigningKeyCache, ConcurrentUseAnswersRightAndStaysBounded) {
  constexpr int kThreads = 8;
  constexpr int kTriples = 12;
  constexpr int kRounds = 300;
  std::vector<Triple> triples;
  std::vector<SigningKey> want;
  for (int i = 0; i < kTriples; ++i) {
    triples.push_back({fmt::format("secret-{}", i % 3), fmt::format("2024030{}", 1 + i % 4),
                       fmt::format("region-{}", i % 5)});
    want.push_back(DeriveSigningKey(triples.back().secret, triples.back().date, triples.back().region));
  }
  SigningKeyCache cache(8);
  std::atomic<int> wrong{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        const int i = (r * 7 + t) % kTriples;
        if (cache.Get(triples[i].secret, triples[i].date, triples[i].region) != want[i]) ++wrong;
        if (cache.Size() > 8) ++wrong;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(cache.Size(), 8u);
}

// The store's cache is found by the secret: a reloaded pair with a new secret must never be
// answered with a key of the old one.
TEST(SigningKeyCache, CredentialStoreReloadTakesTheNewSecret) {
  CredentialStore store;
  for (const char* secret : {"old-secret", "new-secret", "old-secret"}) {
    setenv("AWS_ACCESS_KEY_ID", "AKIDRELOAD", 1);
    setenv("AWS_SECRET_ACCESS_KEY", secret, 1);
    store.LoadFromEnv();
    unsetenv("AWS_ACCESS_KEY_ID");
    unsetenv("AWS_SECRET_ACCESS_KEY");
    Result<SigningKey> key = store.GetSigningKey("AKIDRELOAD", "20240305", "us-east-1");
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(*key, DeriveSigningKey(secret, "20240305", "us-east-1")) << secret;
  }
}

}  // namespace
}  // namespace kav::auth
