/*
 * Redirects standard error into an anonymous in-memory file for the lifetime of the object and
 * restores it on destruction. The captured text can be read back at any time, and messages() also
 * strips the timestamp and line number from each log line.
 */
#include "stderr_capture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

StderrCapture::StderrCapture() {
  saved_ = ::dup(STDERR_FILENO);
  file_ = ::memfd_create("stderr", MFD_CLOEXEC);
  // Without a saved descriptor and a redirect in place there is nothing a test could check, so any
  // failure here aborts.
  if (saved_ < 0 || file_ < 0 || ::dup2(file_, STDERR_FILENO) < 0) std::abort();
}

StderrCapture::~StderrCapture() {
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  ::close(file_);
}

std::string StderrCapture::text() const {
  std::string out;
  char buffer[4096];
  for (off_t at = 0;;) {
    // pread leaves the shared file offset alone, so output written after this call still goes to
    // the end of the file.
    const ssize_t n = ::pread(file_, buffer, sizeof buffer, at);
    if (n <= 0) return out;
    out.append(buffer, static_cast<size_t>(n));
    at += n;
  }
}

std::vector<std::string> StderrCapture::messages() const {
  // "YYYY/MM/DD HH:MM:SS file.cpp:N: message"
  constexpr size_t kStamp = 20;
  std::vector<std::string> out;
  std::istringstream lines(text());
  for (std::string line; std::getline(lines, line);) {
    // For "2021/03/04 05:06:07 a.cpp:12: hi", colon is the ": " after 12 and number is the ':'
    // after a.cpp, so the result is "a.cpp: hi".
    const size_t colon = line.find(": ", kStamp);
    const size_t number = line.rfind(':', colon - 1);
    // Fixed positions 4 and 13 match the stamp's first slash and its first time colon.
    const bool logLine = line.size() > kStamp && line[4] == '/' && line[13] == ':' &&
                         colon != std::string::npos && number > kStamp &&
                         number != std::string::npos;
    if (logLine)
      out.push_back(line.substr(kStamp, number - kStamp) + line.substr(colon));
    else
      out.push_back(line);
  }
  return out;
}
