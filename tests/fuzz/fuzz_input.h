#pragma once

// Takes typed values off the front of a fuzz input; past its end every value
// is zero or empty, so a target never needs to check the length itself.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace fuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : text_(reinterpret_cast<const char*>(data), size) {}

  bool empty() const { return text_.empty(); }

  uint8_t byte() {
    if (text_.empty()) return 0;
    const auto b = static_cast<uint8_t>(text_[0]);
    text_.remove_prefix(1);
    return b;
  }

  template <class T>
  T value() {
    T v{};
    const size_t n = text_.size() < sizeof v ? text_.size() : sizeof v;
    std::memcpy(&v, text_.data(), n);
    text_.remove_prefix(n);
    return v;
  }

  // Up to size bytes.
  std::string_view bytes(size_t size) {
    const std::string_view out = text_.substr(0, size);
    text_.remove_prefix(out.size());
    return out;
  }

  // Text up to the next NUL (dropped) or the end.
  std::string_view field() {
    const size_t end = text_.find('\0');
    const std::string_view out = text_.substr(0, end);
    text_.remove_prefix(end == std::string_view::npos ? text_.size() : end + 1);
    return out;
  }

  std::string_view rest() { return bytes(text_.size()); }

 private:
  std::string_view text_;
};

}  // namespace fuzz

// A failed reference check: reported like a crash, so that libFuzzer keeps
// the input.
#define FUZZ_CHECK(cond)                                                                      \
  do {                                                                                        \
    if (!(cond)) {                                                                            \
      std::fprintf(stderr, "%s:%d: reference check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                           \
    }                                                                                         \
  } while (0)
