/*
 * Tests the get-chunk wire form against protobuf itself. EncodeChunk must produce the bytes that
 * GetResponse serialisation produces, and must return its pooled buffer only when the last
 * ByteBuffer copy goes. ReceivedChunk must accept exactly what protobuf accepts and yield the same
 * data, however the message is sliced and whatever read size is used. The helpers build sliced
 * messages and run both parsers; each gives a std::optional, where nullopt means refused, so the
 * results compare directly.
 */
#include "quarn/server/operations/chunk_wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cache.pb.h"
#include "quarn/coordinator/router/rpc_status.h"

namespace quarn::server {
namespace {

std::string Pattern(size_t size) {
  std::string out(size, '\0');
  // The i >> 8 term shifts each 256-byte block, so a slice placed at the wrong offset shows up as
  // different bytes.
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + (i >> 8)) & 0xff);
  return out;
}

std::string Flatten(const grpc::ByteBuffer& message) {
  std::vector<grpc::Slice> slices;
  EXPECT_TRUE(message.Dump(&slices).ok());
  std::string out;
  for (const grpc::Slice& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// `bytes` as a received message would hold them: slices ending at each of `cuts` (ascending; a
// repeated cut makes an empty slice).
grpc::ByteBuffer Received(const std::string& bytes, const std::vector<size_t>& cuts = {}) {
  std::vector<grpc::Slice> slices;
  size_t from = 0;
  for (size_t cut : cuts) {
    // Slice lengths are the differences between cuts: cuts {2, 2, 3} over 5 bytes give slices of
    // 2, 0, 1 and 2 bytes.
    slices.emplace_back(bytes.data() + from, cut - from);
    from = cut;
  }
  slices.emplace_back(bytes.data() + from, bytes.size() - from);
  return grpc::ByteBuffer(slices.data(), slices.size());
}

// What protobuf makes of `bytes`: the data, or nothing when it refuses them.
std::optional<std::string> ProtobufData(const std::string& bytes) {
  cache::GetResponse parsed;
  if (!parsed.ParseFromString(bytes)) return std::nullopt;
  return parsed.data();
}

// What a ReceivedChunk makes of `message`, read out `piece` bytes at a time.
std::optional<std::string> ChunkData(const grpc::ByteBuffer& message, size_t piece) {
  ReceivedChunk chunk;
  if (auto taken = chunk.Assign(message); !taken) {
    // Every refusal must carry the INTERNAL code.
    EXPECT_EQ(router::StatusCodeOf(taken.error()), grpc::StatusCode::INTERNAL) << taken.error().What();
    return std::nullopt;
  }
  // Read before any bytes are taken, so the data read out must match the count announced.
  const size_t announced = chunk.Remaining();
  std::string out;
  std::string buf(piece, '\0');
  while (size_t n = chunk.Read(buf)) out.append(buf.data(), n);
  EXPECT_EQ(out.size(), announced);
  return out;
}

TEST(EncodeChunk, WritesExactlyWhatProtobufWrites) {
  common::BufferPool pool;
  // Sizes around the length varint's steps, and a chunk shorter than its buffer.
  struct Case {
    size_t buffer, size;
  };
  // 127 and 128 bytes fall either side of the length varint growing from one byte to two, and
  // 16384 is where it needs three. The case {1 << 20, 70000} sends part of a buffer, and {64, 0}
  // must encode as no bytes at all.
  const Case cases[] = {{1, 1}, {127, 127}, {128, 128}, {300, 300}, {16384, 16384},
                        {1 << 20, 1 << 20}, {1 << 20, 70000}, {64, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string data = Pattern(c.size);
    common::PooledBuffer buffer = pool.Acquire(c.buffer);
    std::copy(data.begin(), data.end(), buffer.data());
    cache::GetResponse expected;
    expected.set_data(data);
    EXPECT_EQ(Flatten(EncodeChunk(std::move(buffer), c.size)), expected.SerializeAsString());
  }
  // Each temporary ByteBuffer has died by now, so each buffer has gone back to the pool.
  EXPECT_EQ(pool.ActiveBuffers(), 0);
}

TEST(EncodeChunk, TheBufferGoesBackOnlyWhenTheLastReferenceGoes) {
  common::BufferPool pool;
  auto message = std::make_unique<grpc::ByteBuffer>(EncodeChunk(pool.Acquire(4096), 4096));
  auto copy = std::make_unique<grpc::ByteBuffer>(*message);  // what gRPC does when it takes a message
  message.reset();
  EXPECT_EQ(pool.ActiveBuffers(), 1) << "a buffer still referenced went back to the pool";
  // 4096 needs two varint bytes, so the header is the tag plus two bytes.
  EXPECT_EQ(Flatten(*copy).size(), 4096u + 3);
  copy.reset();
  EXPECT_EQ(pool.ActiveBuffers(), 0) << "the buffer never went back";
}

TEST(ReceivedChunk, ReadsEveryEncodingAsProtobufDoes) {
  const std::string long_data = Pattern(200);  // a two-byte length varint
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<size_t> cuts;
  };
  // No expected data is written here; each case is compared with protobuf's own parse. So whatever
  // protobuf refuses must be refused too, and the case names say which encoding each one
  // exercises.
  const Case cases[] = {
      {"as encoded", std::string("\x0a\x03" "abc", 5), {}},
      {"split in the varint and the data", "\x0a\xc8\x01" + long_data, {2, 2, 3, 50, 51, 203}},
      {"split after the tag", std::string("\x0a\x03" "abc", 5), {1}},
      {"no bytes: an empty chunk", "", {}},
      {"an empty data field", std::string("\x0a\x00", 2), {}},
      {"a later field after the data", std::string("\x0a\x02" "ab" "\x10\x05", 6), {3}},
      {"a later field before the data", std::string("\x10\x05\x0a\x02" "ab", 6), {}},
      {"a length-delimited later field", std::string("\x0a\x01" "a" "\x1a\x02zz", 7), {}},
      {"the data field twice: the last wins", std::string("\x0a\x01" "a" "\x0a\x02" "bc", 7), {}},
      {"an over-long length varint", std::string("\x0a\x82\x00" "ab", 5), {}},
      {"field 1 with another wire type", std::string("\x08\x05", 2), {}},
      {"truncated data", std::string("\x0a\x05" "ab", 4), {}},
      {"a tag without a length", std::string("\x0a", 1), {}},
      {"a length that never ends", std::string("\x0a\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 12), {}},
      {"a zero tag", std::string("\x00\x01", 2), {}},
      {"a length past the end", std::string("\x0a\x7f" "abc", 5), {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> want = ProtobufData(c.bytes);
    // Reading 1 byte at a time, 3 bytes at a time across slice edges, or everything at once must
    // all give the same result.
    for (size_t piece : {size_t{1}, size_t{3}, size_t{1} << 20}) {
      SCOPED_TRACE(piece);
      EXPECT_EQ(ChunkData(Received(c.bytes, c.cuts), piece), want);
    }
  }
}

// Damaged and reshaped messages, each sliced at random: the reading agrees with protobuf's on
// every one (what it accepts, and the bytes).
TEST(ReceivedChunk, AgreesWithProtobufOnMutatedMessages) {
  // A fixed seed makes the failing mutation index reproducible.
  std::mt19937 rng(20240611);
  cache::GetResponse base;
  base.set_data(Pattern(300));
  // The seeds are a plain message, one followed by later fields, and one whose data field comes
  // twice, where the later one wins.
  const std::string seeds[] = {
      base.SerializeAsString(),
      base.SerializeAsString() + std::string("\x10\x07\x1a\x01z", 5),
      std::string("\x0a\x01q", 3) + base.SerializeAsString(),
  };
  for (int i = 0; i < 20000; ++i) {
    std::string bytes = seeds[i % std::size(seeds)];
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits && !bytes.empty(); ++e) {
      const size_t at = rng() % bytes.size();
      switch (rng() % 4) {
        case 0: bytes[at] = static_cast<char>(rng()); break;             // a byte changed
        case 1: bytes.resize(at); break;                                  // cut short
        case 2: bytes.insert(at, 1, static_cast<char>(rng())); break;     // a byte more
        // at % 4 is no greater than at, so it stays inside the string even when it has fewer than
        // 4 bytes; the value stays below 0x80 so it lands in the tag or length as a single byte.
        case 3: bytes[at % 4] = static_cast<char>(rng() & 0x7f); break;   // near the header
      }
    }
    std::vector<size_t> cuts;
    // Up to three cuts are sorted because Received needs them ascending; a duplicate gives an
    // empty slice.
    for (int k = static_cast<int>(rng() % 4); k > 0 && !bytes.empty(); --k) cuts.push_back(rng() % bytes.size());
    std::sort(cuts.begin(), cuts.end());
    const std::optional<std::string> want = ProtobufData(bytes);
    const std::optional<std::string> got = ChunkData(Received(bytes, cuts), 1 + rng() % 64);
    ASSERT_EQ(got, want) << "mutation " << i;
  }
}

TEST(ReceivedChunk, AssigningAgainDropsTheRestOfThePreviousChunk) {
  ReceivedChunk chunk;
  // Two of the four data bytes are read, leaving two behind before the next Assign.
  ASSERT_TRUE(chunk.Assign(Received(std::string("\x0a\x04" "abcd", 6))).has_value());
  std::string buf(2, '\0');
  ASSERT_EQ(chunk.Read(buf), 2u);
  ASSERT_TRUE(chunk.Assign(Received(std::string("\x0a\x01" "z", 3))).has_value());
  // Only the new chunk's single byte remains; the two leftover bytes are gone.
  ASSERT_EQ(chunk.Remaining(), 1u);
  ASSERT_EQ(chunk.Read(buf), 1u);
  EXPECT_EQ(buf[0], 'z');
  // A tag and a length of 5 with no data is refused, and the refusal still resets what was left to
  // read.
  EXPECT_FALSE(chunk.Assign(Received(std::string("\x0a\x05", 2))).has_value());
  EXPECT_EQ(chunk.Remaining(), 0u) << "a refused message left bytes to read";
}

}  // namespace
}  // namespace quarn::server
