/*
 * Checks LineReader by running a child process that writes text into a pipe in chunks, while the
 * parent collects each line and the failure flag.
 */
#include "common/line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct Read {
  std::vector<std::string> lines;
  bool failed;
};

// Feeds text through a pipe in chunks of the given size, so that lines
// straddle the reader's reads.
Read readAll(const std::string& text, size_t chunk = 7) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  // The child writes while the parent reads, so text larger than the pipe buffer cannot block
  // either side.
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    for (size_t i = 0; i < text.size(); i += chunk)
      if (write(fds[1], text.data() + i, std::min(chunk, text.size() - i)) < 0) _exit(1);
    _exit(0);
  }
  // The write end must be closed in the parent too, or the reader would never see end of input.
  close(fds[1]);
  LineReader reader(fds[0]);
  Read r;
  std::string_view line;
  while (reader.next(line)) r.lines.emplace_back(line);
  r.failed = reader.failed();
  close(fds[0]);
  waitpid(child, nullptr, 0);
  return r;
}

TEST(LineReader, SplitsLines) {
  // Only a CR directly before LF is dropped, so "a\r\r\n" keeps one CR and a final unterminated
  // "last\r" keeps its CR. A last line without LF is still returned.
  const struct {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\nb", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r\r\n", {"a\r"}},
      {"a\rb\n", {"a\rb"}},
      {"\n\n", {"", ""}},
      {"\r\n", {""}},
      {"last\r", {"last\r"}},
  };
  for (const auto& c : cases) {
    Read r = readAll(c.text);
    EXPECT_EQ(r.lines, c.lines) << c.text;
    EXPECT_FALSE(r.failed);
  }
}

TEST(LineReader, LineOverLimitEndsReading) {
  const std::string atLimit(LineReader::kMaxLine, 'x');
  const std::string over(LineReader::kMaxLine + 1, 'y');

  // A line of exactly kMaxLine bytes passes, and its CRLF does not count toward the limit.
  Read ok = readAll("a\n" + atLimit + "\r\nb\n", 4096);
  EXPECT_EQ(ok.lines, (std::vector<std::string>{"a", atLimit, "b"}));
  EXPECT_FALSE(ok.failed);

  // One byte over ends reading and sets failed, and nothing after that line is returned, even a
  // complete line.
  Read cut = readAll("a\n" + over + "\nb\n", 4096);
  EXPECT_EQ(cut.lines, (std::vector<std::string>{"a"}));
  EXPECT_TRUE(cut.failed);

  Read lastLine = readAll("a\n" + over, 4096);
  EXPECT_EQ(lastLine.lines, (std::vector<std::string>{"a"}));
  EXPECT_TRUE(lastLine.failed);
}

TEST(LineReader, ReadFailureEndsReading) {
  int fd = open("/", O_RDONLY | O_DIRECTORY);  // read(2) fails with EISDIR
  LineReader reader(fd);
  std::string_view line;
  EXPECT_FALSE(reader.next(line));
  EXPECT_TRUE(reader.failed());
  close(fd);
}

}  // namespace
