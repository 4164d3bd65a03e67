/*
 * Tests CredentialStore against the real process environment: ScopedAwsEnv sets or unsets the two
 * variables for one scope and restores the earlier values in its destructor, so each store sees
 * only the pair its test set. The cases cover which pairs get loaded, secret and signing-key
 * lookups with the masked error text, and the per-thread remembered signing key across days,
 * regions, reloads and stores.
 */
#include "auth/credential_store.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "auth/errors.h"

namespace kav::auth {
namespace {

// Sets (or unsets, for nothing) the two variables for one test and restores them after.
class ScopedAwsEnv {
 public:
  ScopedAwsEnv(std::optional<std::string> access_key, std::optional<std::string> secret_key) {
    Save("AWS_ACCESS_KEY_ID", access_key);
    Save("AWS_SECRET_ACCESS_KEY", secret_key);
  }
  ~ScopedAwsEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        setenv(name.c_str(), old->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  ScopedAwsEnv(const ScopedAwsEnv&) = delete;
  ScopedAwsEnv& operator=(const ScopedAwsEnv&) = delete;

 private:
  void Save(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    // The earlier value, or nullopt when the variable was unset, is recorded before anything
    // changes, so the destructor can tell a variable to put back from one to remove.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(CredentialStore, LoadsThePairOnlyWhenBothAreSet) {
  struct Case {
    std::string name;
    std::optional<std::string> access_key, secret_key;
    size_t want;
  };
  const Case cases[] = {
      {"both", "AKIDENV", "envsecret", 1},
      {"no secret", "AKIDENV", std::nullopt, 0},
      {"empty secret", "AKIDENV", "", 0},
      {"no access key", std::nullopt, "envsecret", 0},
      {"neither", std::nullopt, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop and before the store, so each case loads from its own environment
    // and the variables are restored before the next case begins.
    ScopedAwsEnv env(c.access_key, c.secret_key);
    CredentialStore store;
    store.LoadFromEnv();
    EXPECT_EQ(store.Count(), c.want);
    EXPECT_EQ(store.HasCredential("AKIDENV"), c.want == 1);
    EXPECT_EQ(store.HasKey("AKIDENV"), c.want == 1);
  }
}

TEST(CredentialStore, SecretsAndSigningKeys) {
  ScopedAwsEnv env("AKIDENVIRONMENT01", "envsecret");
  CredentialStore store;
  store.LoadFromEnv();
  Result<std::string> secret = store.GetSecretKey("AKIDENVIRONMENT01");
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(*secret, "envsecret");

  Result<SigningKey> key = store.GetSigningKey("AKIDENVIRONMENT01", "20240305", "us-east-1");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, DeriveSigningKey("envsecret", "20240305", "us-east-1"));

  for (auto result : {store.GetSecretKey("AKIDSOMEONEELSE99").error(),
                      store.GetSigningKey("AKIDSOMEONEELSE99", "20240305", "us-east-1").error()}) {
    EXPECT_TRUE(Is(result, ErrUnknownAccessKey()));
    // The wrapped text shows only the last four characters of the access key, then the sentinel's
    // own text.
    EXPECT_EQ(result.What(), "access key ...SE99: unknown access key");
  }
}

// Each thread remembers its last signing key: asking again must never answer with a key of an
// older secret, of another day or region, or of another store that holds the same access key.
TEST(CredentialStore, ARememberedSigningKeyFollowsTheSecretDayRegionAndStore) {
  const std::string access_key = "AKIDREMEMBERED001";
  std::optional<CredentialStore> first;
  {
    ScopedAwsEnv env(access_key, "first-secret");
    // Loaded while the first pair is set; leaving the block restores the environment, yet the
    // store keeps the secret it read.
    first.emplace();
    first->LoadFromEnv();
  }
  struct Ask {
    std::string date, region, secret;  // the secret the store holds at that moment
  };
  const Ask asks[] = {
      {"20240305", "us-east-1", "first-secret"},
      {"20240305", "us-east-1", "first-secret"},  // again: remembered
      {"20240306", "us-east-1", "first-secret"},
      {"20240306", "eu-west-1", "first-secret"},
  };
  for (const Ask& a : asks) {
    SCOPED_TRACE(a.date + " " + a.region);
    // The second ask repeats the first and is answered from the thread's remembered key; the next
    // two change the day, then the region, and must each get a freshly derived key.
    EXPECT_EQ(first->GetSigningKey(access_key, a.date, a.region).value(),
              DeriveSigningKey(a.secret, a.date, a.region));
  }
  {
    ScopedAwsEnv env(access_key, "second-secret");
    // This store has its own id, so the key the thread remembered from the first store, for the
    // same access key, day and region, must not come back here.
    CredentialStore other;  // the same access key with another secret
    other.LoadFromEnv();
    EXPECT_EQ(other.GetSigningKey(access_key, "20240306", "eu-west-1").value(),
              DeriveSigningKey("second-secret", "20240306", "eu-west-1"));
    // Reloading puts the second secret into the first store and raises its generation, so the
    // lookup below must derive from the new secret.
    first->LoadFromEnv();  // the first store's secret changes too
  }
  EXPECT_EQ(first->GetSigningKey(access_key, "20240306", "eu-west-1").value(),
            DeriveSigningKey("second-secret", "20240306", "eu-west-1"));
}

}  // namespace
}  // namespace kav::auth
