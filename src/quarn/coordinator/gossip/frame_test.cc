#include "quarn/coordinator/gossip/frame.h"

#include <random>

#include <gtest/gtest.h>

#include "base/crypto.h"

namespace quarn::gossip {
namespace {

using namespace std::chrono_literals;
const auto kNow = std::chrono::system_clock::time_point(1'700'000'000'000ms);

proto::Message Sample() {
  proto::Message m;
  m.set_from("n1");
  m.set_from_addr("127.0.0.1:7946");
  proto::Member* member = m.mutable_gossip()->add_members();
  member->set_name("n2");
  member->set_incarnation(7);
  proto::KeyUpdate* u = m.mutable_gossip()->add_updates();
  u->set_key("ring");
  u->set_codec("ringDesc");
  u->set_value(std::string(100, 'x'));
  return m;
}

FrameOptions Keyed(std::string_view secret) {
  FrameOptions o;
  o.key = DeriveFrameKey("AKID", secret);
  return o;
}

TEST(Frame, AuthenticationAndStaleness) {
  const std::string plain = EncodeFrame(Sample(), FrameOptions{}, kNow);
  const std::string signed_frame = EncodeFrame(Sample(), Keyed("s1"), kNow);
  struct Case {
    const char* name;
    std::string frame;
    FrameOptions options;
    std::chrono::system_clock::time_point now;
    std::optional<DropReason> want;  // nothing: accepted
  };
  const Case cases[] = {
      {"plain frame, no key", plain, FrameOptions{}, kNow, std::nullopt},
      {"signed frame, right key", signed_frame, Keyed("s1"), kNow, std::nullopt},
      {"signed frame, key derived from another secret", signed_frame, Keyed("s2"), kNow,
       DropReason::kUnauthenticated},
      {"plain frame where a key is required", plain, Keyed("s1"), kNow, DropReason::kUnauthenticated},
      {"signed frame read without a key", signed_frame, FrameOptions{}, kNow, std::nullopt},
      {"replayed a minute later", signed_frame, Keyed("s1"), kNow + 60s, DropReason::kStale},
      {"from a clock far ahead", signed_frame, Keyed("s1"), kNow - 60s, DropReason::kStale},
      {"within the skew", signed_frame, Keyed("s1"), kNow + 29s, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeFrame(c.frame, c.options, c.now);
    if (c.want) {
      ASSERT_FALSE(r);
      EXPECT_EQ(DropReasonName(r.error()), DropReasonName(*c.want));
    } else {
      ASSERT_TRUE(r) << DropReasonName(r.error());
      EXPECT_EQ(r->SerializeAsString(), Sample().SerializeAsString());
    }
  }
}

TEST(Frame, TamperingAndShapes) {
  const std::string good = EncodeFrame(Sample(), Keyed("s1"), kNow);
  auto flip = [&](size_t at) {
    std::string f = good;
    f[at] = static_cast<char>(f[at] ^ 0x01);
    return f;
  };
  FrameOptions small = Keyed("s1");
  small.max_frame = good.size() - 1;
  struct Case {
    const char* name;
    std::string frame;
    FrameOptions options;
    DropReason want;
  };
  const Case cases[] = {
      {"payload bit flipped", flip(kFrameHeaderSize + 5), Keyed("s1"), DropReason::kUnauthenticated},
      {"timestamp changed", flip(9), Keyed("s1"), DropReason::kUnauthenticated},
      {"mac bit flipped", flip(good.size() - 1), Keyed("s1"), DropReason::kUnauthenticated},
      {"unknown version", flip(0), Keyed("s1"), DropReason::kVersion},
      {"unknown flag", std::string(1, static_cast<char>(kFrameVersion)) + '\x03' + good.substr(2), Keyed("s1"),
       DropReason::kMalformed},
      {"over the cap", good, small, DropReason::kOversize},
      {"empty", "", Keyed("s1"), DropReason::kTruncated},
      {"header cut", good.substr(0, 5), Keyed("s1"), DropReason::kTruncated},
      {"mac cut", good.substr(0, kFrameHeaderSize + 10), Keyed("s1"), DropReason::kTruncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeFrame(c.frame, c.options, kNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(DropReasonName(r.error()), DropReasonName(c.want));
  }
}

// Random bytes, random cuts and random corruption of valid frames: the decoder never crashes,
// never reads out of bounds (run it under the address sanitizer) and never accepts a signed frame
// that was altered.
TEST(Frame, SeededRandomFramesAreHarmless) {
  std::mt19937_64 rng(20261214);
  const FrameOptions keyed = Keyed("s1");
  const FrameOptions open{};
  const std::string good = EncodeFrame(Sample(), keyed, kNow);
  const std::string good_plain = EncodeFrame(Sample(), open, kNow);
  auto byte = [&] { return static_cast<char>(rng() & 0xff); };
  for (int i = 0; i < 20'000; ++i) {
    std::string f;
    switch (i % 4) {
      case 0:  // pure noise, sometimes with a plausible header
        f.resize(rng() % 300);
        for (char& c : f) c = byte();
        if (!f.empty() && rng() % 2) f[0] = static_cast<char>(kFrameVersion);
        break;
      case 1:  // a valid frame cut short
        f = good.substr(0, rng() % good.size());
        break;
      case 2:  // a valid signed frame with bytes changed
        f = good;
        for (int k = 1 + rng() % 4; k > 0; --k) f[rng() % f.size()] = byte();
        break;
      case 3:  // a valid plain frame with its payload changed: may parse, must not crash
        f = good_plain;
        for (int k = 1 + rng() % 8; k > 0; --k) f[kFrameHeaderSize + rng() % (f.size() - kFrameHeaderSize)] = byte();
        break;
    }
    auto keyed_result = DecodeFrame(f, keyed, kNow);
    if (keyed_result) {
      // Only an unchanged signed frame gets through a key.
      EXPECT_EQ(f, good) << "altered frame accepted at iteration " << i;
    }
    (void)DecodeFrame(f, open, kNow);
  }
}

TEST(Frame, KeyDerivationSeparatesSecrets) {
  EXPECT_EQ(DeriveFrameKey("a", "s"), DeriveFrameKey("a", "s"));
  EXPECT_NE(DeriveFrameKey("a", "s"), DeriveFrameKey("a", "t"));
  EXPECT_NE(DeriveFrameKey("a", "s"), DeriveFrameKey("b", "s"));
}

// Nodes of every version must agree on the key and on what a signature covers.
TEST(Frame, KeyAndSignatureArePinned) {
  // Python: hmac.new(b"s", b"kav-gossip-frame-auth-1" b"a", sha256)
  EXPECT_EQ(kav::HexEncode(DeriveFrameKey("a", "s")),
            "c8a4ffec7abccadbe88ee4b8dd098cd4c23199d925b6358f2b0b7b723cd30f7b");
  // A signed frame of an empty message under the key of ("AKID", "secret"): the header, then the
  // MAC of the header.
  // Python: key = hmac.new(b"secret", b"kav-gossip-frame-auth-1" b"AKID", sha256).digest()
  //         header = b"\x01\x01" + (1700000000000).to_bytes(8, "big")
  //         header + hmac.new(key, header, sha256).digest()
  const std::string empty = EncodeFrame(proto::Message(), Keyed("secret"), kNow);
  EXPECT_EQ(kav::HexEncode(kav::AsBytes(empty)),
            "01010000018bcfe56800"
            "d068c496d8d998f609d10fe6e3856313b5f56e652ae8bf30c44798b7e4b43a7b");
}

}  // namespace
}  // namespace quarn::gossip
