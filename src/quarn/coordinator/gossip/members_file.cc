/*
 * Reads and writes the members file, a JSON object whose "members" array holds host:port strings.
 * Writing sorts and deduplicates the list, then replaces the file by writing a temporary file,
 * syncing it, renaming it over the old one and syncing the directory. Reading caps the size,
 * parses without exceptions, rejects the whole file if any entry is not a host with a port from 1
 * to 65535, and returns the list sorted and deduplicated. Because both sides sort and deduplicate,
 * the same set of addresses gives the same file text and the same result.
 */
#include "quarn/coordinator/gossip/members_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/host_port.h"
#include "base/unique_fd.h"
#include "quarn/coordinator/gossip/memberlist.h"

namespace quarn::gossip {
namespace {

void SortUnique(std::vector<std::string>& addrs) {
  std::sort(addrs.begin(), addrs.end());
  // std::unique drops only adjacent duplicates, which is why the list is sorted first.
  addrs.erase(std::unique(addrs.begin(), addrs.end()), addrs.end());
}

// The host must not be empty, so ":7946" is refused, and the port must be 1 to 65535, so "0" and
// "-1", which ParsePort accepts, are refused here.
bool IsMemberAddress(const std::string& addr) {
  auto hp = kav::SplitHostPort(addr);
  if (!hp || hp->host.empty()) return false;
  auto port = ParsePort(hp->port);
  return port && *port >= 1 && *port <= 65535;
}

kav::Result<std::string> ReadBounded(const std::string& path) {
  kav::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return kav::Fail(kav::Error::FromErrno(errno, "open " + path));
  std::string text;
  char buf[4096];
  // Reading goes on while the text is at most the limit: a file of exactly the limit ends with a
  // read of 0 bytes, while one that grows past it leaves the loop after at most one more 4096-byte
  // block and fails.
  while (text.size() <= kMaxMembersFileSize) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n == 0) return text;
    if (n < 0) {
      // A read interrupted by a signal is retried instead of failing.
      if (errno == EINTR) continue;
      return kav::Fail(kav::Error::FromErrno(errno, "read " + path));
    }
    text.append(buf, static_cast<size_t>(n));
  }
  return kav::Fail(fmt::format("damaged members file {}: larger than {} bytes", path, kMaxMembersFileSize));
}

// The new list is synced under a name of its own and then renamed over the old one; the rename is
// durable once the directory is synced too.
kav::Result<void> ReplaceFile(const std::string& path, const std::string& text) {
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return kav::Fail(kav::Error::FromErrno(ec.value(), "create directory " + dir.string()));
  }
  // O_TRUNC discards whatever an earlier interrupted write left under the temporary name.
  const std::string tmp = path + ".tmp";
  kav::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return kav::Fail(kav::Error::FromErrno(errno, "open " + tmp));
  // write may take fewer bytes than asked, so the loop resumes from done until the whole text is
  // written.
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd.Get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kav::Fail(kav::Error::FromErrno(errno, "write " + tmp));
    done += static_cast<size_t>(n);
  }
  // The content is synced before the rename so that the renamed file never points at unwritten
  // data.
  if (::fsync(fd.Get()) != 0) return kav::Fail(kav::Error::FromErrno(errno, "sync " + tmp));
  KAV_RETURN_IF_ERROR(fd.Close());
  // rename replaces the old file in one step, so a reader sees either the whole old list or the
  // whole new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return kav::Fail(kav::Error::FromErrno(errno, "rename " + tmp + " to " + path));
  }
  // A bare file name has an empty parent, so the current directory is the one synced.
  kav::UniqueFd dir_fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd || ::fsync(dir_fd.Get()) != 0) {
    return kav::Fail(kav::Error::FromErrno(errno, "sync directory of " + path));
  }
  return {};
}

}  // namespace

// The list is taken by value so sorting does not change the caller's copy; an empty list still
// writes an object with an empty array.
kav::Result<void> WriteMembersFile(const std::string& path, std::vector<std::string> addrs) {
  if (path.empty()) return kav::Fail("path is empty");
  SortUnique(addrs);
  const nlohmann::json doc = {{"members", addrs}};
  return ReplaceFile(path, doc.dump());
}

kav::Result<std::vector<std::string>> ReadMembersFile(const std::string& path) {
  KAV_ASSIGN_OR_RETURN(std::string text, ReadBounded(path));
  const auto damaged = [&path](std::string_view what) {
    return kav::Fail(fmt::format("damaged members file {}: {}", path, what));
  };
  // With exceptions off, bad JSON yields a discarded value instead of throwing, and is reported as
  // a damaged file.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return damaged("not a JSON object");
  auto members = doc.find("members");
  if (members == doc.end() || !members->is_array()) return damaged("members is not an array");
  std::vector<std::string> addrs;
  for (const nlohmann::json& m : *members) {
    // One bad entry fails the whole file instead of being skipped.
    if (!m.is_string() || !IsMemberAddress(m.get<std::string>())) {
      return damaged(m.dump() + " is not a host:port address");
    }
    addrs.push_back(m.get<std::string>());
  }
  // Duplicates in the file are collapsed and the order is normalised, whatever order the file
  // held.
  SortUnique(addrs);
  return addrs;
}

}  // namespace quarn::gossip
