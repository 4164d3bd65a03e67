/*
 * Tests the tokens file round trip in a fresh temporary directory for each test. Put writes any
 * raw text and Contents reads the bytes back, so the tests can check both the exact format written
 * and how the reader treats text written elsewhere. The cases cover overwriting, the largest
 * token, write failures, and a table of accepted and refused inputs.
 */
#include "quarn/coordinator/ring/tokens_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace quarn::ring {
namespace {

namespace fs = std::filesystem;

class TokensFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "ring-tokens-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = (dir_ / "ring-tokens").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Contents() const {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void Put(const std::string& text) const { std::ofstream(path_, std::ios::binary) << text; }

  fs::path dir_;
  std::string path_;
};

TEST_F(TokensFileTest, WritesTheExactBytesAndReadsThemBack) {
  ASSERT_TRUE(WriteTokensFile(path_, {7, 42, 100}));
  EXPECT_EQ(Contents(), R"({"tokens":[7,42,100]})");
  // 21 bytes, because the format allows no spaces and no trailing newline.
  EXPECT_EQ(Contents().size(), 21u);
  // A successful write leaves no temporary file behind, since it was renamed.
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
  EXPECT_EQ(ReadTokensFile(path_).value(), (std::vector<uint32_t>{7, 42, 100}));

  // Overwriting replaces the file whole, the largest token included.
  ASSERT_TRUE(WriteTokensFile(path_, {0, 4294967295u}));
  EXPECT_EQ(Contents(), R"({"tokens":[0,4294967295]})");
  EXPECT_EQ(ReadTokensFile(path_).value(), (std::vector<uint32_t>{0, 4294967295u}));

  ASSERT_TRUE(WriteTokensFile(path_, {}));
  EXPECT_EQ(Contents(), R"({"tokens":[]})");
}

TEST_F(TokensFileTest, WriteFailuresAreReported) {
  auto empty = WriteTokensFile("", {1});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().What(), "path is empty");

  // Opening the temporary file in a missing directory fails with ENOENT, because WriteTokensFile
  // does not create directories.
  auto missing_dir = WriteTokensFile((dir_ / "absent" / "ring-tokens").string(), {1});
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(kav::ErrnoOf(missing_dir.error()), ENOENT);
}

TEST_F(TokensFileTest, ReadsWhatOthersWroteAndRefusesWhatIsNotTokens) {
  struct Case {
    const char* text;
    std::optional<std::vector<uint32_t>> want;  // nothing: an error
  };
  // A want of nullopt marks an expected error. Spaces and a newline are accepted on reading,
  // though the writer never produces them.
  const Case cases[] = {
      {R"({"tokens":[300,7,42]})", std::vector<uint32_t>{7, 42, 300}},  // sorted on reading
      {R"({"tokens":[5,5,1]})", std::vector<uint32_t>{1, 5}},
      {"{ \"tokens\" : [ 1 , 2 ] }\n", std::vector<uint32_t>{1, 2}},
      {R"({"tokens":[]})", std::vector<uint32_t>{}},
      {R"({"other":1})", std::vector<uint32_t>{}},
      {R"({"tokens":null})", std::vector<uint32_t>{}},
      {R"({"tokens":[4294967296]})", std::nullopt},
      {R"({"tokens":[-1]})", std::nullopt},
      {R"({"tokens":[1.5]})", std::nullopt},
      {R"({"tokens":["1"]})", std::nullopt},
      {R"({"tokens":7})", std::nullopt},
      {R"([1,2])", std::nullopt},
      {R"({"tokens":[1,2)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Put(c.text);
    auto got = ReadTokensFile(path_);
    EXPECT_EQ(got ? std::optional(*got) : std::nullopt, c.want);
  }
  // The file is removed last, so that the missing-file check sees ENOENT.
  fs::remove(path_);
  auto missing = ReadTokensFile(path_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(kav::ErrnoOf(missing.error()), ENOENT);
}

}  // namespace
}  // namespace quarn::ring
