// The log follower and the error counter: random text appended in random
// pieces, read in random block sizes, with truncations between. Reference:
// the complete lines of the text as the follower is documented to see it,
// each counted once and matched whole against the rules' texts.

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ayuda/log/ayuda.h"
#include "ayuda/log/log_file_follower.h"
#include "common/unique_fd.h"
#include "fuzz_input.h"

namespace {

// One log file for the whole run, removed at its end.
class LogFile {
 public:
  LogFile() {
    char pattern[] = "/tmp/follower-fuzz.XXXXXX";
    fd_.reset(::mkstemp(pattern));
    if (!fd_) std::abort();
    path_ = pattern;
  }
  ~LogFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::string path_;
};

// What the counter must have seen: complete lines from the follower's
// position on, whole.
struct Reference {
  std::string content;   // the file
  size_t lineStart = 0;  // where the first line not yet complete begins
  uint64_t lines = 0;
  std::vector<uint64_t> matches;

  void readOn(const std::vector<Metric>& rules) {
    for (size_t lf; (lf = content.find('\n', lineStart)) != std::string::npos;) {
      const std::string_view line(content.data() + lineStart, lf - lineStart);
      ++lines;
      for (size_t i = 0; i < rules.size(); ++i) matches[i] += rules[i].Pattern.foundIn(line);
      lineStart = lf + 1;
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const LogFile file;
  fuzz::Input input(data, size);
  if (::ftruncate(file.fd(), 0) != 0) std::abort();
  const size_t block = 1 + input.byte() % 96;

  metrics::Registry registry;
  const std::vector<Metric> rules = ayuda::setup(registry);
  ayuda::AyudaErrorCounter counter(rules);
  const UniqueFd watches(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  ayuda::FileFollower follower(watches.get(), file.path(), block);
  Reference reference;
  reference.matches.assign(rules.size(), 0);

  const auto readOn = [&] {
    for (int turns = 0;; ++turns) {
      const auto progress = follower.readOn(counter, false);
      FUZZ_CHECK(progress != ayuda::FileFollower::Progress::Ended && turns < 100000);
      if (progress == ayuda::FileFollower::Progress::CaughtUp) break;
    }
    reference.readOn(rules);
  };
  while (!input.empty()) {
    const uint8_t op = input.byte();
    if (op % 8 == 7) {
      // Truncated below the start of the unfinished line, so that the
      // follower must notice it: it reads the rest again from the start.
      if (reference.lineStart == 0) continue;
      const size_t to = input.byte() % reference.lineStart;
      if (::ftruncate(file.fd(), static_cast<off_t>(to)) != 0) std::abort();
      reference.content.resize(to);
      reference.lineStart = 0;
    } else {
      const std::string_view text = input.bytes(1 + op / 2);
      if (::pwrite(file.fd(), text.data(), text.size(),
                   static_cast<off_t>(reference.content.size())) !=
          static_cast<ssize_t>(text.size()))
        std::abort();
      reference.content += text;
    }
    readOn();
  }
  FUZZ_CHECK(counter.linesCounted() == reference.lines);
  for (size_t i = 0; i < rules.size(); ++i)
    FUZZ_CHECK(rules[i].Collector.value() == static_cast<double>(reference.matches[i]));
  return 0;
}
