#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "common/expected.h"
#include "common/unique_fd.h"

namespace dmesg {

struct DmesgPaths {
  std::string device = "/dev/kmsg";
};

struct DmesgOptions {
  // Read only the records logged after the device was opened, not the ones
  // the kernel still holds from before. The agent always reads from the
  // oldest record, to count since boot; the option stays because the
  // reader's fixed interface names it.
  bool SeekToEnd = false;
};

// One kernel log record. The empty record (all zero, no text) stands for a
// record that could not be read.
struct DmesgMessage {
  int64_t Priority = 0;
  int64_t SequenceNumber = 0;
  int64_t Timestamp = 0;  // microseconds since boot
  std::string Message;    // the text of the record's first line

  bool operator==(const DmesgMessage&) const = default;
};

// Takes each record as the reader gets it; the reader waits for it to
// return, so at most one record is ever in flight.
using DmesgHandler = std::function<void(const DmesgMessage&)>;

// The read(2) the reader uses; tests inject failures through it.
using DeviceRead = std::function<ssize_t(int fd, void* buf, size_t len)>;

// The open kernel log device, owned until the reader closes it.
class DmesgWatcher {
 public:
  explicit DmesgWatcher(UniqueFd device) : device_(std::move(device)) {}

  int device() const { return device_.get(); }

 private:
  UniqueFd device_;
};

// Opens the device (and moves to its end when asked); the error is the
// failed open's or seek's errno. When the device cannot be opened, says so
// on standard error before returning the error.
Expected<DmesgWatcher, int> NewDmesgWatcher(const DmesgOptions& options,
                                            const DmesgPaths& paths = {});

// Reads one record per read and hands each to handler, until a read fails
// for any reason other than lost records (EPIPE) or the device ends; then
// closes the device and returns.
void watch(DmesgWatcher watcher, const DmesgHandler& handler,
           const DeviceRead& readDevice = ::read);

// Parses one record: "prefix;text\n" followed by continuation lines. Only
// the first line counts; the prefix's first three fields are the priority,
// the sequence number and the time stamp.
DmesgMessage parse_message(std::string_view record);

}  // namespace dmesg
