// What the purge tasks of the expiring maps share. Each owner runs its purges on a kav::TaskGroup
// of its own (SpawnPeriodic), stopped and joined by the owner's Close or destructor; a purge is
// never run after that returns. Pure functions; thread-safe.
#pragma once

#include <chrono>
#include <string>

#include "base/task_group.h"

namespace kav::auth {

// The purge interval of a map whose entries live `ttl`: a hundred purges per lifetime, at least
// one millisecond apart.
std::chrono::nanoseconds PurgeIntervalFor(std::chrono::nanoseconds ttl);

// The options of an owner's group of purge tasks, `name` naming it in an overdue-join warning.
TaskGroup::Options PurgeGroupOptions(std::string name);

}  // namespace kav::auth
