#pragma once

// Sends standard error to a temporary file while it lives, so that a test
// can read the log lines written meanwhile.

#include <string>
#include <vector>

class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string text() const;

  // Each log line as "file.cpp: message": the date, the time and the line
  // number cut off. A line without that form is kept whole.
  std::vector<std::string> messages() const;

 private:
  int saved_;
  int file_;
};
