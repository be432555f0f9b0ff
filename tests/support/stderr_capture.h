#pragma once

// Reading what code under test writes to standard error.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

// Sends standard error to a memory file while it lives, so that a test can
// read what was written meanwhile, also by other threads.
class StderrCapture {
 public:
  StderrCapture() : saved_(::dup(STDERR_FILENO)), file_(::memfd_create("stderr", MFD_CLOEXEC)) {
    std::fflush(stderr);
    if (saved_ < 0 || file_ < 0 || ::dup2(file_, STDERR_FILENO) < 0) std::abort();
  }
  ~StderrCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(file_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string text() const {
    std::string out;
    char buffer[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(file_, buffer, sizeof buffer, at);
      if (n <= 0) return out;
      out.append(buffer, static_cast<size_t>(n));
      at += n;
    }
  }

  // Each log line as "file.cpp: message": the date, the time and the line
  // number cut off. A line without that form is kept whole.
  std::vector<std::string> messages() const {
    constexpr size_t kStamp = 20;  // "YYYY/MM/DD HH:MM:SS "
    std::vector<std::string> out;
    std::istringstream lines(text());
    for (std::string line; std::getline(lines, line);) {
      const size_t colon = line.find(": ", kStamp);
      const size_t number = colon == std::string::npos ? colon : line.rfind(':', colon - 1);
      const bool logLine = line.size() > kStamp && line[4] == '/' && line[13] == ':' &&
                           colon != std::string::npos && number != std::string::npos &&
                           number > kStamp;
      out.push_back(logLine ? line.substr(kStamp, number - kStamp) + line.substr(colon) : line);
    }
    return out;
  }

 private:
  int saved_;
  int file_;
};

// Runs fn with standard error captured; returns what fn wrote there.
template <class F>
std::string captureStderr(F&& fn) {
  StderrCapture capture;
  std::forward<F>(fn)();
  return capture.text();
}

}  // namespace test_support
