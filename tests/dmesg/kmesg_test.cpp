/*
 * Tests the parsing of kernel log records and the read loop that feeds them to a handler.
 * parse_message turns a record's prefix of priority, sequence and timestamp, plus the first line's
 * text, into a DmesgMessage, giving an empty one for a bad prefix. RecordSource imitates the
 * device's one-record-per-read behaviour with a SOCK_SEQPACKET socket pair, and watch is run over
 * it with injected read functions to check retries, stopping, buffer use and closing of the
 * device. NewDmesgWatcher is checked for opening, seeking to the end and its failures.
 */
#include "dmesg/kmesg.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "support/stderr_capture.h"
#include "support/temp_dir.h"

namespace dmesg {
namespace {

using test_support::captureStderr;
using test_support::TempDir;

struct ParseCase {
  const char* name;
  std::string record;
  DmesgMessage expected;
  std::string stderrText;
};

// 10000 bytes is more than the 8192-byte buffer watch reads with; parse_message itself takes the
// whole string.
const std::string kLong(10000, 'x');

// A prefix with a bad number or too few fields gives an empty message silently; only a record
// without a semicolon in its first line prints "Invalid message line", with no line end.
const ParseCase kParseCases[] = {
    {"flags field",
     "6,339,5140900,-;NET: Registered protocol family 10\n",
     {6, 339, 5140900, "NET: Registered protocol family 10"},
     ""},
    {"exactly three fields", "3,12,345;text\n", {3, 12, 345, "text"}, ""},
    {"further fields", "3,12,345,-,caller=T1;text\n", {3, 12, 345, "text"}, ""},
    {"no line feed", "3,1,2,-;text", {3, 1, 2, "text"}, ""},
    {"continuation lines dropped",
     "3,1,2,-;first\n SUBSYSTEM=drm\n DEVICE=+pci:0000:00:02.0\n",
     {3, 1, 2, "first"},
     ""},
    {"semicolons in text", "3,1,2,-;a;b;c\n", {3, 1, 2, "a;b;c"}, ""},
    {"empty text", "3,1,2,-;\n", {3, 1, 2, ""}, ""},
    {"carriage return kept", "3,1,2,-;text\r\n", {3, 1, 2, "text\r"}, ""},
    {"signs", "+3,-1,+2,-;t\n", {3, -1, 2, "t"}, ""},
    {"64-bit numbers",
     "9223372036854775807,-9223372036854775808,1;t\n",
     {INT64_MAX, INT64_MIN, 1, "t"},
     ""},
    {"longer than the read buffer", "3,1,2,-;" + kLong, {3, 1, 2, kLong}, ""},
    {"no semicolon", "3,1,2,- text\n", {}, "Invalid message line"},
    {"semicolon only in a continuation line",
     "3,1,2,- text\n more;text\n",
     {},
     "Invalid message line"},
    {"empty record", "", {}, "Invalid message line"},
    {"line feed only", "\n", {}, "Invalid message line"},
    {"priority not a number", "a,1,2,-;t\n", {}, ""},
    {"sequence not a number", "3,x,2,-;t\n", {}, ""},
    {"timestamp not a number", "3,1,2.5,-;t\n", {}, ""},
    {"empty field", "3,,2,-;t\n", {}, ""},
    {"blank in a number", "3, 1,2,-;t\n", {}, ""},
    {"overflow", "3,99999999999999999999,2,-;t\n", {}, ""},
    {"two fields", "3,1;t\n", {}, ""},
    {"one field", "3;t\n", {}, ""},
    {"empty prefix", ";t\n", {}, ""},
};

TEST(ParseMessage, Table) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(c.name);
    DmesgMessage got;
    // The result is assigned inside the capture so that anything parse_message prints is compared
    // too.
    const std::string err = captureStderr([&] { got = parse_message(c.record); });
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(err, c.stderrText);
  }
}

// A SOCK_SEQPACKET socket keeps record boundaries the way the kernel log
// device does: one read returns one whole record.
class RecordSource {
 public:
  RecordSource() {
    int fds[2];
    // SOCK_SEQPACKET keeps each send as one record, and closing the writer makes the reader see
    // end of file.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    reader_ = fds[0];
    writer_ = fds[1];
  }
  ~RecordSource() {
    // Closing the writer before the reader ends the stream cleanly for a reader that is still in
    // use.
    closeWriter();
    if (reader_ >= 0) ::close(reader_);
  }

  void send(const std::string& record) {
    ASSERT_EQ(::send(writer_, record.data(), record.size(), 0),
              static_cast<ssize_t>(record.size()));
  }
  // After the records sent so far, the reader sees the end of the device.
  void closeWriter() {
    if (writer_ >= 0) ::close(writer_);
    writer_ = -1;
  }
  // Hands the reading end over to a watcher.
  DmesgWatcher watcher() {
    // Clearing reader_ passes ownership, so the destructor does not close a descriptor the watcher
    // now owns.
    const int fd = reader_;
    reader_ = -1;
    return DmesgWatcher(UniqueFd(fd));
  }

 private:
  int reader_ = -1;
  int writer_ = -1;
};

// With no read function given, the real ::read is used on the socket.
std::vector<DmesgMessage> watchAll(DmesgWatcher watcher, const DeviceRead& readDevice = ::read) {
  std::vector<DmesgMessage> got;
  watch(
      std::move(watcher), [&](const DmesgMessage& m) { got.push_back(m); }, readDevice);
  return got;
}

TEST(Watch, OneRecordPerReadUntilTheEnd) {
  RecordSource source;
  source.send("6,1,100,-;first\n");
  source.send("4,2,200,-;second\n SUBSYSTEM=x\n");
  source.send("no prefix\n");
  source.send("3,x,300,-;bad sequence\n");
  source.send("3,5,400,-;last");
  source.closeWriter();
  std::vector<DmesgMessage> got;
  const std::string err = captureStderr([&] { got = watchAll(source.watcher()); });
  const std::vector<DmesgMessage> expected = {
      {6, 1, 100, "first"}, {4, 2, 200, "second"}, {}, {}, {3, 5, 400, "last"}};
  EXPECT_EQ(got, expected);
  EXPECT_EQ(err, "Invalid message line");
}

TEST(Watch, HandsEachRecordOverBeforeReadingTheNext) {
  RecordSource source;
  source.send("6,1,1,-;a\n");
  source.send("6,2,2,-;b\n");
  source.closeWriter();
  std::vector<std::string> events;
  watch(
      source.watcher(), [&](const DmesgMessage& m) { events.push_back("handle " + m.Message); },
      [&](int fd, void* buf, size_t len) {
        events.push_back("read");
        return ::read(fd, buf, len);
      });
  // The third read returns 0 at the end, which ends watch without calling the handler.
  const std::vector<std::string> expected = {"read", "handle a", "read", "handle b", "read"};
  EXPECT_EQ(events, expected);
}

TEST(Watch, ReadsWithOneBufferOf8192Bytes) {
  RecordSource source;
  source.send("6,1,1,-;a\n");
  source.send("6,2,2,-;b\n");
  source.closeWriter();
  std::vector<std::pair<void*, size_t>> buffers;
  watchAll(source.watcher(), [&](int fd, void* buf, size_t len) {
    buffers.emplace_back(buf, len);
    return ::read(fd, buf, len);
  });
  // Two records plus the final read that sees the end make three reads.
  ASSERT_EQ(buffers.size(), 3u);
  for (const auto& b : buffers) {
    EXPECT_EQ(b.first, buffers[0].first);
    EXPECT_EQ(b.second, 8192u);
  }
}

TEST(Watch, LostRecordsDoNotStopTheReader) {
  RecordSource source;
  source.send("6,1,1,-;a\n");
  source.send("6,5,5,-;b\n");
  source.closeWriter();
  int calls = 0;
  std::vector<DmesgMessage> got;
  const std::string err = captureStderr([&] {
    got = watchAll(source.watcher(), [&](int fd, void* buf, size_t len) -> ssize_t {
      // The kernel overwrote records before the first and second reads.
      if (++calls == 1 || calls == 3) {
        errno = EPIPE;
        return -1;
      }
      return ::read(fd, buf, len);
    });
  });
  const std::vector<DmesgMessage> expected = {{6, 1, 1, "a"}, {6, 5, 5, "b"}};
  EXPECT_EQ(got, expected);
  EXPECT_EQ(err, "");
}

TEST(Watch, AnyOtherFailureEndsTheReaderAndClosesTheDevice) {
  // EINVAL is what the device answers when a record does not fit the buffer.
  for (const int error : {EINVAL, EIO, EAGAIN, EINTR, EBADF}) {
    SCOPED_TRACE(error);
    RecordSource source;
    source.send("6,1,1,-;a\n");
    source.send("6,2,2,-;b\n");
    // The writer stays open, so a further real read would block; the failure at the second read is
    // what ends the loop.
    DmesgWatcher watcher = source.watcher();
    // The descriptor number is taken before the watcher is moved away, to check afterwards that it
    // was closed.
    const int fd = watcher.device();
    int calls = 0;
    std::vector<DmesgMessage> got;
    const std::string err = captureStderr([&] {
      got = watchAll(std::move(watcher), [&](int fd, void* buf, size_t len) -> ssize_t {
        if (++calls == 2) {
          errno = error;
          return -1;
        }
        return ::read(fd, buf, len);
      });
    });
    const std::vector<DmesgMessage> expected = {{6, 1, 1, "a"}};
    EXPECT_EQ(got, expected);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(err, "");
    // F_GETFD on a closed descriptor fails with EBADF, proving watch closed the device when it
    // stopped.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
  }
}

TEST(NewDmesgWatcher, ReadsFromTheStartOrFromTheEnd) {
  TempDir dir;
  const std::string device = dir.write("kmsg", "6,1,1,-;a\n");
  for (const bool seekToEnd : {false, true}) {
    SCOPED_TRACE(seekToEnd);
    // Seeking a regular file to its end leaves nothing to read, so no record is handed over.
    Expected<DmesgWatcher, int> opened =
        NewDmesgWatcher({.SeekToEnd = seekToEnd}, {.device = device});
    ASSERT_TRUE(opened);
    const std::vector<DmesgMessage> got = watchAll(std::move(opened).value());
    EXPECT_EQ(got.size(), seekToEnd ? 0u : 1u);
  }
}

TEST(NewDmesgWatcher, OpenFailureIsReportedWithThePath) {
  TempDir dir;
  const std::string missing = dir / "missing";
  std::optional<Expected<DmesgWatcher, int>> opened;
  const std::string err = captureStderr([&] { opened = NewDmesgWatcher({}, {.device = missing}); });
  ASSERT_FALSE(*opened);
  EXPECT_EQ(opened->error(), ENOENT);
  // NewDmesgWatcher prints only the path line; the errno comes back as the error value instead.
  EXPECT_EQ(err, "Unable to open " + missing + "\n");
}

TEST(NewDmesgWatcher, SeekFailureReturnsTheErrorWithoutAMessage) {
  TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Held open so that opening the reading end does not wait for a writer.
  const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  std::optional<Expected<DmesgWatcher, int>> opened;
  const std::string err =
      captureStderr([&] { opened = NewDmesgWatcher({.SeekToEnd = true}, {.device = fifo}); });
  ASSERT_FALSE(*opened);
  // A FIFO cannot seek, so lseek fails with ESPIPE.
  EXPECT_EQ(opened->error(), ESPIPE);
  EXPECT_EQ(err, "");
  ::close(writer);
}

}  // namespace
}  // namespace dmesg
