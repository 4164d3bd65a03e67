// The node's tokens file: the tokens its instance registered with, kept across restarts so that
// the node gets back the keys it held.
//
// Format (byte for byte): {"tokens":[7,42,100]} - one JSON object, its one member an array of
// unsigned 32-bit decimal numbers in ascending order, no spaces, no line break.
// Thread-safe as far as the file system is: concurrent writers of one path must not overlap.
// Both calls block on disk I/O.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace quarn::ring {

// Writes `tokens` (in the order given) to "<path>.tmp", syncs it, renames it over `path` and syncs
// the directory, so that after a crash the file holds either the old or the new tokens whole.
// On failure the temporary file may stay behind. Fails with "path is empty" for an empty path.
kav::Result<void> WriteTokensFile(const std::string& path, const std::vector<uint32_t>& tokens);

// The tokens of the file, ascending and without duplicates. A missing or unreadable file, malformed
// JSON or a member "tokens" that is not an array of unsigned 32-bit numbers is an error; an object
// without the member (or with null) holds no tokens.
kav::Result<std::vector<uint32_t>> ReadTokensFile(const std::string& path);

// Creates `dir` and its missing parents (0755 before the umask), syncing the parent of each one
// created so that the tokens file's directory survives a crash too.
kav::Result<void> CreateTokensDirectory(const std::string& dir);

// The file's text for `tokens`.
std::string EncodeTokens(const std::vector<uint32_t>& tokens);

}  // namespace quarn::ring
