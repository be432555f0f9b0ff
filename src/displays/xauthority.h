#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace displays {

struct XauthEntry {
  uint16_t Family = 0;
  std::string Address;
  std::string Number;
  std::string Name;
  std::string Data;
};

inline constexpr uint16_t kFamilyLocal = 256;
inline constexpr uint16_t kFamilyWild = 65535;

// The Xauthority file to read: $XAUTHORITY, else $HOME/.Xauthority; none when
// both are unset or empty. getEnv answers like getenv(3).
std::optional<std::string> xauthorityPath(const std::function<const char*(const char*)>& getEnv);

// The entries of an Xauthority file in file order, as far as they can be
// read: a truncated entry ends the list. None when the file cannot be opened.
std::vector<XauthEntry> readXauthority(const std::string& path);

// The first entry that applies to display number on this host: family wild,
// or local with the host name as address; display number empty or equal.
const XauthEntry* findXauthEntry(const std::vector<XauthEntry>& entries, std::string_view hostName,
                                 std::string_view displayNumber);

// What the connection sends: nothing, or a MIT-MAGIC-COOKIE-1 of 16 bytes.
// An applicable entry of another scheme or size is unusable, and so is the
// connection.
struct XAuthorisation {
  bool Usable = true;
  std::string Name;  // empty: connect without authorisation
  std::string Data;
};

XAuthorisation authorisationFor(const XauthEntry* entry);

}  // namespace displays
