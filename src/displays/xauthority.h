#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/unique_fd.h"

namespace displays {

struct XauthEntry {
  uint16_t family = 0;
  std::string address;
  std::string number;
  std::string name;
  std::string data;
};

inline constexpr uint16_t kFamilyLocal = 256;
inline constexpr uint16_t kFamilyWild = 65535;

// The Xauthority file to read: $XAUTHORITY, else $HOME/.Xauthority; none when
// both are unset or empty. getEnv answers like getenv(3).
std::optional<std::string> xauthorityPath(const std::function<const char*(const char*)>& getEnv);

// Reads an Xauthority file one entry at a time, in file order. Each entry is
// a big-endian 16-bit family, then address, display number, scheme name and
// data, each a big-endian 16-bit length and its bytes.
//
// Bounds: one entry holds at most its four fields of at most 65,535 bytes
// each (the format's own limit, about 256 KiB), and no more than the file
// really has; of the whole file only the first kMaxBytes are read. Real
// files hold a few entries of under a hundred bytes each, so that reaches
// far beyond any of them while a huge file, or one that never ends, costs a
// few milliseconds and no memory that grows with it.
class XauthorityReader {
 public:
  static constexpr size_t kMaxBytes = 1 << 20;

  explicit XauthorityReader(UniqueFd file) : file_(std::move(file)) {}

  // The next entry; none at the end of the file, at a truncated entry, on a
  // read error and beyond kMaxBytes.
  std::optional<XauthEntry> next();

 private:
  bool read(char* out, size_t size);
  bool readLength(size_t& length);
  bool readField(std::string& field);

  UniqueFd file_;
  std::array<char, 4096> buffer_;
  size_t begin_ = 0;  // buffer_[begin_, end_) is read but not taken
  size_t end_ = 0;
  size_t left_ = kMaxBytes;  // what may still be taken from the file
};

// Whether an entry applies to display number on this host: family wild, or
// local with the host name as address; display number empty or equal.
bool xauthEntryApplies(const XauthEntry& entry, std::string_view hostName,
                       std::string_view displayNumber);

// The first entry of the file at path that applies, read no further than
// it; none when no entry applies or the file cannot be read, a FIFO or a
// device included.
std::optional<XauthEntry> findXauthEntry(const std::string& path, std::string_view hostName,
                                         std::string_view displayNumber);

// What the connection sends: nothing, or a MIT-MAGIC-COOKIE-1 of 16 bytes.
// An applicable entry of another scheme or size is unusable, and so is the
// connection.
struct XAuthorisation {
  bool usable = true;
  std::string name;  // empty: connect without authorisation
  std::string data;
};

XAuthorisation authorisationFor(const XauthEntry* entry);

}  // namespace displays
