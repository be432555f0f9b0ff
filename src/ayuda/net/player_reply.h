#pragma once

// The Ayuda player's replies on its control port and their decoding. Pure:
// no I/O, so every rule can be checked on literal text.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"

namespace ayuda {

// What a date-time is before the reply sets it: 0001-01-01T00:00:00 UTC.
inline constexpr std::chrono::sys_seconds kZeroInstant{std::chrono::seconds{-62135596800}};

struct DownloadItem {
  std::string FileName;
  std::string Type;
};

struct AyudaStatusDetails {
  std::chrono::sys_seconds LastForwardAndStoreRefreshUtcTime = kZeroInstant;
  std::vector<DownloadItem> DownloadQueue;
};

// The reply to "networkinfo;".
struct AyudaStatus {
  int64_t Status = 0;
  AyudaStatusDetails Details;
};

struct AyudaPlayerStatusDetails {
  std::string Version;
};

// The reply to "playerinfo;".
struct AyudaPlayerStatus {
  int64_t Status = 0;
  AyudaPlayerStatusDetails Details;
};

// Decodes one reply over output. The reply is one JSON object (or null) with
// only JSON white space around it; member names match without regard to
// ASCII letter case, a later duplicate is decoded over an earlier one, and a
// value of the wrong type anywhere fails the whole reply. Invalid UTF-8 in
// strings becomes U+FFFD. On failure, output may be partly filled.
Expected<void> decodeReply(std::string_view reply, AyudaStatus& output);
Expected<void> decodeReply(std::string_view reply, AyudaPlayerStatus& output);

// Reads a date-time from its raw JSON token, quotes included, which must be
// exactly "yyyy-MM-ddThh:mm:ss" naming a real UTC date and time of day.
Expected<std::chrono::sys_seconds> parseDateTimeToken(std::string_view token);

}  // namespace ayuda
