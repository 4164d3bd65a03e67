/*
 * Provides shared helpers for purge tasks: an interval derived from an entry lifetime, and named
 * task-group options.
 */
#include "auth/purge_schedule.h"

#include <algorithm>
#include <utility>

namespace kav::auth {

// A ttl of 10 s gives 100 ms; a ttl of 50 ms gives 0.5 ms, which is raised to the 1 ms floor.
std::chrono::nanoseconds PurgeIntervalFor(std::chrono::nanoseconds ttl) {
  return std::max<std::chrono::nanoseconds>(ttl / 100, std::chrono::milliseconds(1));
}

TaskGroup::Options PurgeGroupOptions(std::string name) {
  TaskGroup::Options options;
  options.name = std::move(name);
  return options;
}

}  // namespace kav::auth
