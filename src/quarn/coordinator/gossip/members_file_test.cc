// The members file: what a restarted node reads back, and what it makes of a missing or damaged one.
#include "quarn/coordinator/gossip/members_file.h"

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "quarn/coordinator/gossip/testing/sim_testing.h"

namespace quarn::gossip {
namespace {

// Each test gets a fresh data directory. Path() is node "node"'s members file in it. Put writes
// raw bytes there, and Text reads the file back byte for byte.
class MembersFile : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.Made()); }
  // Binary mode lets bytes such as "\x00" reach the file unchanged. The temporary stream is closed
  // at the end of the statement, so the file is complete before the next read.
  void Put(const std::string& text) { std::ofstream(Path(), std::ios::binary) << text; }
  std::string Text() const {
    std::ifstream in(Path(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::string Path() const { return dir_.MembersFile("node"); }

  testing::DataDir dir_;
};

TEST_F(MembersFile, WrittenWholeAndReadBack) {
  // The directory does not exist yet (the ring creates it later): the writer makes it.
  ASSERT_TRUE(WriteMembersFile(Path(), {"10.0.0.3:7946", "[::1]:7946", "10.0.0.2:7946", "10.0.0.3:7946"}));
  // Four addresses go in, one of them a duplicate, and three come out in ascending byte order.
  // "[::1]" sorts last because '[' (0x5B) comes after every digit.
  EXPECT_EQ(Text(), R"({"members":["10.0.0.2:7946","10.0.0.3:7946","[::1]:7946"]})");
  // No temporary file is left behind, because it was renamed over the path.
  EXPECT_FALSE(std::filesystem::exists(Path() + ".tmp"));
  auto read = ReadMembersFile(Path());
  ASSERT_TRUE(read) << read.error().What();
  EXPECT_EQ(*read, (std::vector<std::string>{"10.0.0.2:7946", "10.0.0.3:7946", "[::1]:7946"}));

  // A later list replaces the earlier one; an empty one is a list too.
  ASSERT_TRUE(WriteMembersFile(Path(), {}));
  read = ReadMembersFile(Path());
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->empty());
  // An empty path is refused before anything is written.
  EXPECT_FALSE(WriteMembersFile("", {"10.0.0.2:7946"}));
}

TEST_F(MembersFile, MissingIsTellableFromDamaged) {
  auto missing = ReadMembersFile(Path());
  ASSERT_FALSE(missing);
  // A missing file keeps its ENOENT, so a caller can tell "never written" apart from "damaged".
  EXPECT_EQ(kav::ErrnoOf(missing.error()), ENOENT);

  // Put does not create directories, so the parent is made here for the damaged cases.
  std::filesystem::create_directories(std::filesystem::path(Path()).parent_path());
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"empty", ""},
      {"cut short by a crash of an older writer", R"({"members":["10.0.0.2:79)"},
      {"not an object", R"(["10.0.0.2:7946"])"},
      {"no members", R"({"tokens":[1,2]})"},
      {"members not an array", R"({"members":"10.0.0.2:7946"})"},
      {"an entry not a string", R"({"members":[7946]})"},
      {"an entry without a port", R"({"members":["10.0.0.2"]})"},
      {"an entry without a host", R"({"members":[":7946"]})"},
      {"a port out of range", R"({"members":["10.0.0.2:70000"]})"},
      {"larger than the cap", R"({"members":[")" + std::string(kMaxMembersFileSize, 'a') + R"(:1"]})"},
      {"binary junk", std::string("\x00\xff\x7f{", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(c.text);
    auto read = ReadMembersFile(Path());
    ASSERT_FALSE(read);
    // Every damaged case must name the path in its error message.
    EXPECT_NE(read.error().What().find("damaged members file " + Path()), std::string::npos)
        << read.error().What();
  }
}

}  // namespace
}  // namespace quarn::gossip
