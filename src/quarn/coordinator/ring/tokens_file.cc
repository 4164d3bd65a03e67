/*
 * Stores a node's tokens on disk so that a crash leaves either the old or the new file whole.
 * WriteTokensFile writes a temporary file, fsyncs it, closes it to catch deferred errors, renames
 * it over the target and then fsyncs the directory. ReadTokensFile parses leniently with
 * nlohmann::json, rejects anything but an array of unsigned 32-bit numbers, and returns the tokens
 * sorted and unique. CreateTokensDirectory makes each missing path component and syncs its parent
 * so the new entries are durable. The Fd wrapper closes each descriptor on every early return.
 */
#include "quarn/coordinator/ring/tokens_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

namespace quarn::ring {
namespace {

// Closes the descriptor on every way out unless Close() took it over.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // close(2) reports write-back errors on some file systems: they are the caller's.
  int Close() {
    // fd_ becomes -1 whatever close returns, so the destructor never closes it a second time.
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Loops because write may accept fewer bytes than asked. An EINTR interruption retries the same
// range; any other error is returned together with the path.
kav::Result<void> WriteAll(int fd, const std::string& data, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return kav::Fail(kav::Error::FromErrno(errno, "write " + path));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// fsync on a directory descriptor makes the entries created or renamed in that directory durable.
kav::Result<void> SyncDirectory(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return kav::Fail(kav::Error::FromErrno(errno, "open directory " + dir));
  if (::fsync(fd.get()) != 0) return kav::Fail(kav::Error::FromErrno(errno, "fsync " + dir));
  return {};
}

}  // namespace

kav::Result<void> CreateTokensDirectory(const std::string& dir) {
  if (dir.empty()) return kav::Fail("path is empty");
  // partial grows by one component each step, and parent holds its value from before the step, so
  // the parent of each newly made directory gets synced. Example: "a/b" makes "a" and syncs ".",
  // then makes "a/b" and syncs "a".
  std::filesystem::path partial;
  for (const std::filesystem::path& part : std::filesystem::path(dir)) {
    const std::filesystem::path parent = partial;
    partial /= part;
    // Root, ".", ".." and the empty part left by a trailing slash are appended to partial but
    // never created.
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(partial.c_str(), 0755) == 0) {
      KAV_RETURN_IF_ERROR(SyncDirectory(parent.empty() ? "." : parent.string()));
    } else if (errno != EEXIST) {
      return kav::Fail(kav::Error::FromErrno(errno, "mkdir " + partial.string()));
    }
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return kav::Fail(kav::Error::FromErrno(errno, "stat " + dir));
  // An existing non-directory at dir is reported as ENOTDIR.
  if (!S_ISDIR(st.st_mode)) return kav::Fail(kav::Error::FromErrno(ENOTDIR, "mkdir " + dir));
  return {};
}

// Writes the tokens in the given order with no spaces, so {7, 42, 100} becomes the 21-byte text
// the format fixes. An empty list gives {"tokens":[]}.
std::string EncodeTokens(const std::vector<uint32_t>& tokens) {
  std::string out = "{\"tokens\":[";
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(tokens[i]);
  }
  out += "]}";
  return out;
}

kav::Result<void> WriteTokensFile(const std::string& path, const std::vector<uint32_t>& tokens) {
  if (path.empty()) return kav::Fail("path is empty");
  // O_TRUNC makes a temporary file left over from an earlier failed write harmless.
  const std::string tmp = path + ".tmp";
  Fd fd(::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return kav::Fail(kav::Error::FromErrno(errno, "open " + tmp));
  KAV_RETURN_IF_ERROR(WriteAll(fd.get(), EncodeTokens(tokens), tmp));
  // The data is synced before the rename, so the final name never refers to unsynced contents.
  if (::fsync(fd.get()) != 0) return kav::Fail(kav::Error::FromErrno(errno, "fsync " + tmp));
  // Closing explicitly surfaces write-back errors that the destructor would ignore.
  if (fd.Close() != 0) return kav::Fail(kav::Error::FromErrno(errno, "close " + tmp));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return kav::Fail(kav::Error::FromErrno(errno, "rename " + tmp + " to " + path));
  }
  // The rename is durable only once the directory entry is.
  std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name has an empty parent, so the current directory is synced instead.
  return SyncDirectory(dir.empty() ? "." : dir);
}

kav::Result<std::vector<uint32_t>> ReadTokensFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return kav::Fail(kav::Error::FromErrno(errno, "open " + path));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return kav::Fail(kav::Error::FromErrno(errno, "read " + path));

  // With allow_exceptions set to false, malformed text, an empty file included, yields a discarded
  // value instead of throwing.
  const nlohmann::json doc = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    return kav::Fail("malformed tokens file " + path + ": not a JSON object");
  }
  std::vector<uint32_t> tokens;
  auto member = doc.find("tokens");
  // A missing or null member gives an empty token list, not an error.
  if (member == doc.end() || member->is_null()) return tokens;
  if (!member->is_array()) return kav::Fail("malformed tokens file " + path + ": tokens is not an array");
  tokens.reserve(member->size());
  for (const nlohmann::json& t : *member) {
    // is_number_unsigned rejects negatives, fractions and strings, and the range check rejects
    // 4294967296 and above.
    if (!t.is_number_unsigned() || t.get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
      return kav::Fail("malformed tokens file " + path + ": " + t.dump() +
                       " is not an unsigned 32-bit token");
    }
    tokens.push_back(static_cast<uint32_t>(t.get<uint64_t>()));
  }
  // Sorting and removing duplicates turns a hand-edited list such as [5,5,1] into 1, 5.
  std::sort(tokens.begin(), tokens.end());
  tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
  return tokens;
}

}  // namespace quarn::ring
