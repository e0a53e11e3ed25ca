// QuietStderr against standard error pointed at a file of the test's own:
// what is written while one lives is lost, what is written after arrives, and
// overlapping ones on two threads put it back only when the last one goes.
#include "platform/sound/quiet_stderr.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace {

int OpenDescriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

class QuietStderrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/fivesine-stderr-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    path_ = name;
    real_ = dup(STDERR_FILENO);
    ASSERT_GE(real_, 0);
    ASSERT_EQ(dup2(fd, STDERR_FILENO), STDERR_FILENO);
    close(fd);
  }
  void TearDown() override {
    dup2(real_, STDERR_FILENO);
    close(real_);
    unlink(path_.c_str());
  }

  static void Say(const char* text) {
    std::fputs(text, stderr);
    std::fflush(stderr);
  }
  std::string Written() const {
    std::ifstream in(path_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

 private:
  std::string path_;
  int real_ = -1;
};

TEST_F(QuietStderrTest, WhatIsWrittenWhileItLivesIsLost) {
  const int open_before = OpenDescriptors();
  Say("before ");
  {
    const fsound::QuietStderr quiet;
    Say("inside ");
    [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, "raw ", 4);
  }
  Say("after");
  EXPECT_EQ(Written(), "before after");
  EXPECT_EQ(OpenDescriptors(), open_before);
}

TEST_F(QuietStderrTest, OverlappingOnTwoThreadsPutBackWhenTheLastGoes) {
  std::optional<fsound::QuietStderr> first;
  first.emplace();
  std::optional<fsound::QuietStderr> second;
  std::thread([&] { second.emplace(); }).join();
  Say("one ");
  first.reset();
  Say("two ");
  std::thread([&] { second.reset(); }).join();
  Say("three");
  EXPECT_EQ(Written(), "three");

  {
    const fsound::QuietStderr again;
    Say("four ");
  }
  Say(" five");
  EXPECT_EQ(Written(), "three five");
}

}  // namespace
