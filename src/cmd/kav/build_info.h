// Build stamps set when the program is built (see build_info.cc.in).
#pragma once

namespace kav::build {

extern const char* const kVersion;
extern const char* const kBuildTime;  // UTC, ISO 8601
extern const char* const kGitCommit;  // abbreviated

}  // namespace kav::build
