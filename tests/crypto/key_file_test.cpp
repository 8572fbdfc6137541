/*
 * Tests how key files and their directories are created and read on a real file system, each test
 * in its own temporary directory. WriteNewKeyFile answers in three ways: true when it made the
 * file, false when something already stood at the path, and an error when it could not tell or
 * write. ReadKeyFile likewise separates a missing file from a failed read. The last test runs
 * writers against each other.
 */
#include "crypto/key_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "support/test_env.h"

namespace kovrin::crypto {
namespace {

using testing::ModeOf;
using testing::Slurp;

TEST(KeyFile, CreatesDirectoriesAndFileWithModes) {
  testing::TempDir tmp;
  const std::string dir = tmp.Sub("a/b");
  ASSERT_TRUE(MkdirAll(dir, 0700).ok());
  // The parent that had to be made on the way gets the requested mode too, not just the last
  // directory.
  EXPECT_EQ(ModeOf(tmp.Sub("a")), 0700u);
  EXPECT_EQ(ModeOf(dir), 0700u);
  ASSERT_TRUE(MkdirAll(dir, 0755).ok());  // existing: kept as it is
  EXPECT_EQ(ModeOf(dir), 0700u);

  const std::string path = dir + "/k";
  auto written = WriteNewKeyFile(path, base::AsBytes("secret\n"), 0600);
  ASSERT_TRUE(written.ok()) << written.error().message();
  EXPECT_TRUE(*written);
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(Slurp(path), "secret\n");
  // Counts the directory's entries: k alone may remain after the write.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);  // no stray temporary file

  auto read = ReadKeyFile(path);
  ASSERT_TRUE(read.ok());
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, "secret\n");
  auto missing = ReadKeyFile(dir + "/none");
  // A missing file is a success without a value, so callers can tell it from a file they may not
  // or cannot read.
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

TEST(KeyFile, NeverReplacesWhatIsThere) {
  testing::TempDir tmp;
  const std::string path = tmp.Sub("k");
  ASSERT_TRUE(*WriteNewKeyFile(path, base::AsBytes("first"), 0600));
  auto again = WriteNewKeyFile(path, base::AsBytes("second"), 0600);
  ASSERT_TRUE(again.ok());
  // Finding a file there is reported as false inside a successful result, not as an error.
  EXPECT_FALSE(*again);
  EXPECT_EQ(Slurp(path), "first");

  // A symbolic link at the path is not followed, even a dangling one.
  const std::string target = tmp.Sub("target");
  const std::string link = tmp.Sub("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  auto through = WriteNewKeyFile(link, base::AsBytes("x"), 0600);
  ASSERT_TRUE(through.ok());
  EXPECT_FALSE(*through);
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST(KeyFile, ErrorsNameOperationAndPath) {
  testing::TempDir tmp;
  const std::string file = tmp.Sub("f");
  ASSERT_TRUE(*WriteNewKeyFile(file, base::AsBytes("x"), 0600));

  // The parent of sub is a regular file, so the error must name f and not the longer path that was
  // asked for.
  auto mkdir = MkdirAll(file + "/sub", 0700);
  ASSERT_FALSE(mkdir.ok());
  EXPECT_EQ(mkdir.error().message(), StrCat("mkdir ", file, ": not a directory"));  // the part that is no directory

  auto create = WriteNewKeyFile(tmp.Sub("missing/k"), base::AsBytes("x"), 0600);
  ASSERT_FALSE(create.ok());
  EXPECT_EQ(create.error().message(), StrCat("open ", tmp.Sub("missing/k"), ": no such file or directory"));
  ASSERT_NE(create.error().As<KeyFileError>(), nullptr);
  // The typed error also says which step failed; here the directory is missing, so creation is as
  // far as it gets.
  EXPECT_EQ(create.error().As<KeyFileError>()->step, KeyFileError::Step::kCreate);

  auto read_dir = ReadKeyFile(tmp.path().string());
  ASSERT_FALSE(read_dir.ok());
  EXPECT_EQ(read_dir.error().message(), StrCat("read ", tmp.path().string(), ": is a directory"));
}

TEST(KeyFile, RacingWritersLeaveOneWholeFile) {
  testing::TempDir tmp;
  const std::string path = tmp.Sub("k");
  std::atomic<int> created{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Each writer uses its own letter and the same 4096 bytes, so a file of another size means a
      // read of a partial write.
      const std::string content(4096, static_cast<char>('a' + i));
      auto w = WriteNewKeyFile(path, base::AsBytes(content), 0600);
      // A writer that finds the file already there gets false, which is no failure and is not
      // counted.
      if (w.ok() && *w) ++created;
      // Whoever reads after any writer returned finds a whole file.
      auto r = ReadKeyFile(path);
      EXPECT_TRUE(r.ok() && r->has_value() && (*r)->size() == 4096);
    });
  }
  for (auto& t : threads) t.join();
  // Read after the joins, so the count is final: one writer made the file and the other seven left
  // it alone.
  EXPECT_EQ(created.load(), 1);
}

}  // namespace
}  // namespace kovrin::crypto
