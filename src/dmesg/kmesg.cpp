#include "dmesg/kmesg.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "common/logger.h"
#include "common/parse_int.h"

namespace dmesg {

namespace {

// The kernel never returns a record longer than this in one read.
constexpr size_t kRecordBuffer = 8192;

}  // namespace

Expected<DmesgWatcher, int> NewDmesgWatcher(const DmesgOptions& options, const DmesgPaths& paths) {
  UniqueFd fd(::open(paths.device.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    const int error = errno;
    // The caller prints the description on the next line, after this one.
    logger::bare("Unable to open " + paths.device + "\n");
    return fail(error);
  }
  if (options.SeekToEnd && ::lseek(fd.get(), 0, SEEK_END) < 0) return fail(errno);
  return DmesgWatcher(std::move(fd));
}

void watch(DmesgWatcher watcher, const DmesgHandler& handler, const DeviceRead& readDevice) {
  std::array<char, kRecordBuffer> buffer;
  for (;;) {
    const ssize_t n = readDevice(watcher.device(), buffer.data(), buffer.size());
    if (n > 0) {
      handler(parse_message(std::string_view(buffer.data(), static_cast<size_t>(n))));
      continue;
    }
    // EPIPE: the kernel overwrote records before they were read and has moved
    // this reader on to the oldest one it still holds.
    if (n < 0 && errno == EPIPE) continue;
    return;
  }
}

DmesgMessage parse_message(std::string_view record) {
  const std::string_view line = record.substr(0, record.find('\n'));
  const size_t semicolon = line.find(';');
  if (semicolon == std::string_view::npos) {
    // No line end, unlike every other message: its exact bytes are relied on.
    logger::bare("Invalid message line");
    return {};
  }
  const std::string_view prefix = line.substr(0, semicolon);

  int64_t fields[3];
  size_t start = 0;
  for (int64_t& field : fields) {
    // A prefix of fewer than three fields never comes from the kernel; it is
    // treated like a field that does not parse.
    if (start > prefix.size()) return {};
    const size_t end = std::min(prefix.find(',', start), prefix.size());
    const ParsedInt parsed = parseInt64(prefix.substr(start, end - start));
    if (!parsed.ok) return {};
    field = parsed.value;
    start = end + 1;
  }

  DmesgMessage message;
  message.Priority = fields[0];
  message.SequenceNumber = fields[1];
  message.Timestamp = fields[2];
  message.Message = std::string(line.substr(semicolon + 1));
  return message;
}

}  // namespace dmesg
