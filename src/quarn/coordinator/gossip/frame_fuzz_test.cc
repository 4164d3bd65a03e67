// A libFuzzer target for the frame decoder. Compiled with -DKAV_LIBFUZZER -fsanitize=fuzzer by a
// clang that can build this tree (clang 16 or later: std::expected), it is a fuzzer; in the test
// binary a seeded run of random inputs goes through the same entry point.
//
// Property: decoding never crashes or reads out of bounds, with and without a key, and whatever
// decodes re-encodes to a frame that decodes to the same message.
#include <cstddef>
#include <cstdint>
#include <random>
#include <string_view>

#include "quarn/coordinator/gossip/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quarn::gossip::DecodeFrame;
  using quarn::gossip::EncodeFrame;
  using quarn::gossip::FrameOptions;
  static const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  static const FrameOptions kOpen{};
  static const FrameOptions kKeyed{quarn::gossip::DeriveFrameKey("fuzz", "fuzz"), 1 << 20,
                                   std::chrono::milliseconds(30'000)};
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  (void)DecodeFrame(frame, kKeyed, kNow);
  auto message = DecodeFrame(frame, kOpen, kNow);
  if (message) {
    auto again = DecodeFrame(EncodeFrame(*message, kKeyed, kNow), kKeyed, kNow);
    if (!again || again->SerializeAsString() != message->SerializeAsString()) __builtin_trap();
  }
  return 0;
}

#ifndef KAV_LIBFUZZER
#include <gtest/gtest.h>

namespace quarn::gossip {
namespace {

TEST(FrameFuzzTarget, SeededInputs) {
  std::mt19937_64 rng(17);
  proto::Message m;
  m.set_from("n1");
  m.mutable_ping()->set_seq(9);
  const std::string valid = EncodeFrame(m, FrameOptions{}, std::chrono::system_clock::now());
  for (int i = 0; i < 20'000; ++i) {
    std::string input = i % 2 ? valid : std::string(rng() % 64, '\0');
    for (int k = static_cast<int>(rng() % 6); k > 0 && !input.empty(); --k) {
      input[rng() % input.size()] = static_cast<char>(rng());
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  }
}

}  // namespace
}  // namespace quarn::gossip
#endif
