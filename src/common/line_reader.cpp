#include "common/line_reader.h"

#include <unistd.h>

#include <cerrno>

bool LineReader::fill() {
  if (start_ > 0) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  const size_t old = buf_.size();
  buf_.resize(old + size_t{16} * 1024);
  ssize_t n;
  do n = ::read(fd_, buf_.data() + old, buf_.size() - old);
  while (n < 0 && errno == EINTR);
  buf_.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
  if (n < 0) failed_ = true;
  if (n == 0) eof_ = true;
  return n > 0;
}

bool LineReader::next(std::string_view& line) {
  if (failed_) return false;
  size_t searchFrom = start_;
  for (;;) {
    const size_t lf = buf_.find('\n', searchFrom);
    if (lf != std::string::npos) {
      size_t end = lf;
      if (end > start_ && buf_[end - 1] == '\r') --end;
      if (end - start_ > kMaxLine) break;
      line = std::string_view(buf_).substr(start_, end - start_);
      start_ = lf + 1;
      return true;
    }
    // A CR held back for a line feed still to come may make the line one
    // byte longer than the limit without being part of it.
    if (buf_.size() - start_ > kMaxLine + 1) break;
    if (eof_) {
      if (start_ == buf_.size()) return false;
      size_t end = buf_.size();
      if (end - start_ > kMaxLine) break;
      line = std::string_view(buf_).substr(start_, end - start_);
      start_ = buf_.size();
      return true;
    }
    searchFrom = buf_.size() - start_;
    if (!fill()) {
      if (failed_) return false;
    }
    searchFrom += start_;
  }
  failed_ = true;
  return false;
}
