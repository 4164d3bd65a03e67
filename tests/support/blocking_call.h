// Runs one blocking call on a thread of its own, so that a test can wait until the call blocks,
// act (close, cancel, set), and then collect the result within a bound.
//
// Usage:
//   BlockingCall<std::optional<int>> receive([&] { return channel.Receive(); });
//   receive.WaitUntilBlocked();
//   channel.Close();
//   auto got = receive.Result();  // nothing if the call did not return within the bound
//   ASSERT_TRUE(got.has_value()) << "Receive did not wake on Close";
//
// When Result() gives nothing, the test must unblock the call (a backstop such as Close()) before
// the BlockingCall goes away, since its destructor joins the thread. Not thread-safe: one owner.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <utility>

#include "support/thread_wait.h"

namespace kav::testing {

template <typename T>
class BlockingCall {
 public:
  explicit BlockingCall(std::function<T()> call)
      : tid_future_(tid_.get_future().share()),
        result_future_(result_.get_future()),
        thread_([this, call = std::move(call)] {
          tid_.set_value(CurrentThreadId());
          result_.set_value(call());
        }) {}
  BlockingCall(const BlockingCall&) = delete;
  BlockingCall& operator=(const BlockingCall&) = delete;

  // True once the call sleeps in the kernel (or has returned); see testing::WaitUntilBlocked.
  bool WaitUntilBlocked(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return testing::WaitUntilBlocked(tid_future_.get(), limit);
  }

  // The call's result, or nothing when it has not returned within `limit`. Call at most once
  // with a value returned.
  std::optional<T> Result(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (result_future_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return result_future_.get();
  }

 private:
  std::promise<pid_t> tid_;
  std::promise<T> result_;
  std::shared_future<pid_t> tid_future_;
  std::future<T> result_future_;
  std::jthread thread_;  // last: joined before the promises go away
};

}  // namespace kav::testing
