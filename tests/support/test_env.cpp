/*
 * Backs the test helpers that read the environment, make scratch directories and inspect files. A
 * scratch directory belongs to one object: the constructor creates it and the destructor removes
 * it with its contents, discarding any error.
 */
#include "support/test_env.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

namespace kovrin::testing {

bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

std::optional<std::string> ServerEnv(const char* var) {
  const char* v = std::getenv(var);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto p = std::filesystem::temp_directory_path() /
             ("kovrin-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::error_code ec;
    // create_directory returns false without an error when the path already exists, so a clash
    // leads to another random number, and the destructor deletes only a directory made here.
    if (std::filesystem::create_directory(p, ec)) {
      path_ = p;
      return;
    }
  }
  std::abort();
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace kovrin::testing
