#include "proxy/broadcast/listener_reader.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/blocking_call.h"
#include "support/log_capture.h"

namespace kav::proxy::broadcast {
namespace {

using namespace std::chrono_literals;

// Reads until the end or an error, `step` bytes at a time, through the stream interface.
struct ReadOutcome {
  std::string body;
  std::optional<Error> err;
};
ReadOutcome ReadAll(Reader& reader, size_t step) {
  ReadOutcome out;
  std::string buffer(step, '\0');
  for (;;) {
    Result<size_t> n = reader.Read(buffer);
    if (!n) {
      out.err = n.error();
      return out;
    }
    if (*n == 0) return out;
    out.body.append(buffer.data(), *n);
  }
}

TEST(ListenerReader, ReadsTheBodyAcrossChunkBoundariesWhateverTheBufferSize) {
  for (size_t step : {1, 3, 7, 64}) {
    SCOPED_TRACE(step);
    auto b = NewBroadcaster(8);
    ListenerReader reader(*b->Subscribe(), Background());
    b->SetHeaders(200, {});
    for (std::string_view piece : {"hello", ", ", "broadcast", " world"}) b->Broadcast(piece);
    b->Complete(std::nullopt);

    ReadOutcome got = ReadAll(reader, step);
    EXPECT_EQ(got.body, "hello, broadcast world");
    EXPECT_FALSE(got.err.has_value());
    char c;
    Result<size_t> again = reader.Read({&c, 1});
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, 0u) << "the end must repeat";
  }
}

// A producer's failure comes after the bytes queued before it; a cut-off reader gets nothing more
// once it is cut off.
TEST(ListenerReader, EndsWithTheOutcome) {
  testing::LogCapture logs;  // the cut-off below logs a warning
  struct Case {
    std::string_view name;
    bool cut_off;  // else the producer fails
  };
  for (const Case& c : {Case{"slow consumer", true}, Case{"producer failure", false}}) {
    SCOPED_TRACE(c.name);
    const Error failure("upstream body: connection reset");
    auto b = NewBroadcaster(2);
    ListenerReader reader(*b->Subscribe(), Background());
    b->SetHeaders(200, {});
    b->Broadcast("ab");
    b->Broadcast("cd");
    if (c.cut_off) {
      b->Broadcast("ef");
      b->Complete(std::nullopt);
    } else {
      b->Complete(failure);
    }
    ReadOutcome got = ReadAll(reader, 3);
    EXPECT_EQ(got.body, c.cut_off ? "" : "abcd");
    ASSERT_TRUE(got.err.has_value());
    EXPECT_TRUE(Is(*got.err, c.cut_off ? ErrSlowConsumer() : failure)) << got.err->What();
    char byte;
    Result<size_t> again = reader.Read({&byte, 1});
    ASSERT_FALSE(again.has_value()) << "the error must repeat";
    EXPECT_TRUE(Is(again.error(), *got.err));
  }
}

TEST(ListenerReader, WaitEndsWithItsContext) {
  auto b = NewBroadcaster(4);
  ContextPtr ctx = WithCancel(Background());
  ListenerReader reader(*b->Subscribe(), ctx);
  b->SetHeaders(200, {});
  char buffer[8];
  testing::BlockingCall<Result<size_t>> read([&] { return reader.Read(buffer); });
  read.WaitUntilBlocked();
  ctx->Cancel();
  std::optional<Result<size_t>> got = read.Result();
  ASSERT_TRUE(got.has_value()) << "Read did not wake on cancellation";
  ASSERT_FALSE(got->has_value());
  EXPECT_TRUE(Is(got->error(), ErrCanceled()));

  // The reader left: the producer is not held up and the reader is not cut off later.
  testing::LogCapture logs;
  for (int i = 0; i < 10; ++i) b->Broadcast("more");
  b->Complete(std::nullopt);
  EXPECT_TRUE(logs.Records().empty()) << logs.All();
}

}  // namespace
}  // namespace kav::proxy::broadcast
