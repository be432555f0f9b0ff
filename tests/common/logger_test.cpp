/*
 * Checks the logger's output formats and its fatal exit by running each body in a forked child and
 * matching its standard error against regular expressions.
 */
#include "common/logger.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>

namespace {

// Runs body in a child whose standard error goes to a pipe; returns what it
// wrote and its exit status.
std::pair<std::string, int> stderrOf(void (*body)()) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t child = fork();
  if (child == 0) {
    // Only the child's standard error goes to the pipe, so the test's own output is unaffected.
    dup2(fds[1], STDERR_FILENO);
    body();
    _exit(0);
  }
  // Closing the parent's write end lets read return 0 once the child exits.
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return {out, WEXITSTATUS(status)};
}

const std::string kStamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";

// Before useFullFormat a line carries only the stamp; after it, "logger_test.cpp:N: " follows the
// stamp. A message with its own line feed gets no second one, and bare adds neither stamp nor line
// feed.
TEST(Logger, ShortThenFullFormat) {
  auto [out, status] = stderrOf([] {
    LOG_LINE("Hostname player");
    logger::useFullFormat();
    LOG_LINE("second");
    LOG_LINE("ends with its own line feed\n");
    logger::bare("bare, no line end");
    logger::bare("bare\n");
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(
      std::regex_match(out, std::regex(kStamp + "Hostname player\n" + kStamp +
                                       R"(logger_test\.cpp:\d+: second\n)" + kStamp +
                                       R"(logger_test\.cpp:\d+: ends with its own line feed\n)"
                                       "bare, no line endbare\n")))
      << out;
}

// LOG_FATAL writes its line in the full format and then ends the process with status 1, so the
// _exit(0) after the body is never reached.
TEST(Logger, FatalExitsWithStatusOne) {
  auto [out, status] = stderrOf([] {
    logger::useFullFormat();
    LOG_FATAL("cannot go on");
  });
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(std::regex_match(out, std::regex(kStamp + R"(logger_test\.cpp:\d+: cannot go on\n)")))
      << out;
}

}  // namespace
