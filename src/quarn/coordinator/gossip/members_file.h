// The node's remembered members: the gossip addresses of the members it knew, kept in its data
// directory so that a restarted node reaches out to them beside its configured seeds (a node
// without seeds would otherwise wait for the others to find it).
//
// Format (byte for byte): {"members":["10.0.0.2:7946","[::1]:7946"]} - one JSON object, its one
// member an array of "host:port" strings (a host, a port from 1 to 65535) in ascending order
// without duplicates, no spaces, no line break. At most kMaxMembersFileSize bytes.
// Stateless functions; concurrent writers of one path must not overlap. Both block on disk I/O.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"

namespace quarn::gossip {

inline constexpr size_t kMaxMembersFileSize = 1 << 20;

// Writes `addrs` (sorted and made unique here) to "<path>.tmp", syncs it, renames it over `path`
// and syncs the directory, so that a crash leaves the old list or the new one whole. Creates the
// missing directories of `path`. Fails with "path is empty" for an empty path.
kav::Result<void> WriteMembersFile(const std::string& path, std::vector<std::string> addrs);

// The addresses of the file, ascending and unique. A missing file fails with ENOENT (ErrnoOf); a
// file that is not the format above (not JSON, another shape, an entry that is no host:port, too
// large) fails with "damaged members file <path>: <what>".
kav::Result<std::vector<std::string>> ReadMembersFile(const std::string& path);

}  // namespace quarn::gossip
