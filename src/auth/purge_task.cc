/*
 * Runs a purge callback on its own jthread, sleeping the interval between calls until a stop
 * request wakes it and ends the loop. Stop requests that stop and joins the thread once.
 */
#include "auth/purge_task.h"

#include <algorithm>
#include <utility>

namespace kav::auth {

PurgeTask::PurgeTask(std::chrono::nanoseconds interval, std::function<void()> purge)
    : interval_(interval), purge_(std::move(purge)), thread_([this](std::stop_token stop) { Run(stop); }) {}

void PurgeTask::Stop() {
  std::lock_guard lock(stop_mu_);
  // After the first Stop the thread is no longer joinable, so later calls return at once.
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void PurgeTask::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (true) {
    // Wakes early when stop is requested.
    wake_.wait_for(lock, stop, interval_, [] { return false; });
    if (stop.stop_requested()) return;
    lock.unlock();
    purge_();
    lock.lock();
  }
}

std::chrono::nanoseconds PurgeIntervalFor(std::chrono::nanoseconds ttl) {
  return std::max<std::chrono::nanoseconds>(ttl / 100, std::chrono::milliseconds(1));
}

}  // namespace kav::auth
