// The key/value logger that the ring's lifecycle and membership records go through. The cluster
// layer hands in the bridge it shares with gossip; by default records go to the process logger.
// A KvLogger must be thread-safe: the lifecycler, the ring watcher and request tasks log at once.
#pragma once

#include <functional>
#include <string_view>

#include "base/log.h"

namespace quarn::ring {

using KvLogger = std::function<void(kav::log::Level level, std::string_view msg, kav::log::Fields fields)>;

inline KvLogger DefaultKvLogger() {
  return [](kav::log::Level level, std::string_view msg, kav::log::Fields fields) {
    kav::log::Log(level, msg, fields);
  };
}

}  // namespace quarn::ring
