#pragma once

#include <string>
#include <string_view>

inline constexpr const char* kProfileAyuda = "zad-ayuda";
inline constexpr const char* kProfileBroadsign = "vesk-broadsign";

// "vesk-broadsign" for host names beginning with the exact bytes "vesk-",
// "zad-ayuda" for every other name.
inline std::string profileFor(std::string_view hostname) {
  return hostname.starts_with("vesk-") ? kProfileBroadsign : kProfileAyuda;
}
