/*
 * Runs the file helpers against real files in a temporary directory: reading a whole file, reading
 * one that may be absent, and replacing one through a ".tmp" neighbour. Failures must name the
 * operation, the path and the system's reason.
 */
#include "base/files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/test_env.h"

namespace kovrin::base {
namespace {

TEST(ReadFile, WholeContentAndErrorTexts) {
  testing::TempDir dir;
  const std::string path = dir.Sub("data.bin");
  std::string content(40000, '\0'); // longer than one read, NUL bytes kept
  // 7 is odd, so the low byte of i * 7 passes through all 256 values before it repeats, NUL and
  // newline among them.
  for (size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>(i * 7);
  std::ofstream(path, std::ios::binary) << content;

  auto got = ReadFile(path);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, content);
  auto maybe = ReadFileIfExists(path);
  ASSERT_TRUE(maybe && maybe->has_value());
  EXPECT_EQ(**maybe, content);

  const std::string missing = dir.Sub("missing");
  // A missing file is a success with no value here, while ReadFile reports the same path as an
  // error.
  auto absent = ReadFileIfExists(missing);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  auto err = ReadFile(missing);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(),
            "open " + missing + ": no such file or directory");

  // Only absence is forgiven: a directory exists, so it is an error, and one from reading, not
  // from opening.
  auto dir_read = ReadFileIfExists(dir.path().string());
  ASSERT_FALSE(dir_read);
  EXPECT_EQ(dir_read.error().message(),
            "read " + dir.path().string() + ": is a directory");
}

TEST(ReplaceFile, PrivateWholeAndNeverThroughALink) {
  testing::TempDir dir;
  const std::string path = dir.Sub("id");
  const std::string victim = dir.Sub("victim");
  std::ofstream(victim) << "keep";
  // A link planted where the temporary file goes is not followed.
  ASSERT_EQ(::symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
  ASSERT_TRUE(ReplaceFile(path, "first\n"));
  // The second call must cope with a target that already exists.
  ASSERT_TRUE(ReplaceFile(path, "second\n"));
  EXPECT_EQ(ReadFile(path).value(), "second\n");
  EXPECT_EQ(ReadFile(victim).value(), "keep");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string nowhere = dir.Sub("no-such-dir/id");
  auto err = ReplaceFile(nowhere, "x");
  ASSERT_FALSE(err);
  // The message names the temporary path, since that is the file whose opening fails.
  EXPECT_EQ(err.error().message(), "open " + nowhere + ".tmp: no such file or directory");
}

} // namespace
} // namespace kovrin::base
