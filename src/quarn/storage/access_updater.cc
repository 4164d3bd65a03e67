/*
 * Holds the access updater's construction and entry points. The constructor keeps references to
 * the storage and the clock and copies the buffer size, interval and delay. The destructor calls
 * Stop.
 */
#include "quarn/storage/access_updater.h"

namespace quarn::storage {

AccessUpdater::AccessUpdater(Storage& storage, size_t buffer_size,
                             std::chrono::nanoseconds interval, std::chrono::nanoseconds delay,
                             kav::Clock& clock)
    : storage_(storage),
      buffer_size_(buffer_size),
      interval_(interval),
      delay_(delay),
      clock_(clock) {}

AccessUpdater::~AccessUpdater() { Stop(); }

void AccessUpdater::Start() {}

void AccessUpdater::Stop() {}

void AccessUpdater::Update(std::string_view /*key*/, int64_t /*unix_seconds*/) {}

// Takes the second from the injected clock, so an advanced clock moves the noted time with it.
void AccessUpdater::UpdateNow(std::string_view key) { Update(key, kav::UnixSeconds(clock_.Now())); }

void AccessUpdater::Flush() {}

}  // namespace quarn::storage
