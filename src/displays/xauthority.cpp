#include "displays/xauthority.h"

#include <X11/Xauth.h>

#include <cstdio>
#include <memory>

namespace displays {

std::optional<std::string> xauthorityPath(const std::function<const char*(const char*)>& getEnv) {
  const char* file = getEnv("XAUTHORITY");
  if (file && *file) return std::string(file);
  const char* home = getEnv("HOME");
  if (home && *home) return std::string(home) + "/.Xauthority";
  return std::nullopt;
}

std::vector<XauthEntry> readXauthority(const std::string& path) {
  std::vector<XauthEntry> entries;
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rbe"), std::fclose);
  if (!file) return entries;
  while (Xauth* raw = XauReadAuth(file.get())) {
    std::unique_ptr<Xauth, void (*)(Xauth*)> e(raw, XauDisposeAuth);
    entries.push_back({e->family, std::string(e->address, e->address_length),
                       std::string(e->number, e->number_length),
                       std::string(e->name, e->name_length), std::string(e->data, e->data_length)});
  }
  return entries;
}

const XauthEntry* findXauthEntry(const std::vector<XauthEntry>& entries, std::string_view hostName,
                                 std::string_view displayNumber) {
  for (const XauthEntry& e : entries) {
    const bool addressMatches =
        e.Family == kFamilyWild || (e.Family == kFamilyLocal && e.Address == hostName);
    const bool displayMatches = e.Number.empty() || e.Number == displayNumber;
    if (addressMatches && displayMatches) return &e;
  }
  return nullptr;
}

XAuthorisation authorisationFor(const XauthEntry* entry) {
  if (!entry) return {};
  if (entry->Name != "MIT-MAGIC-COOKIE-1" || entry->Data.size() != 16)
    return {.Usable = false, .Name = {}, .Data = {}};
  return {.Usable = true, .Name = entry->Name, .Data = entry->Data};
}

}  // namespace displays
