#include "displays/xauthority.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/open_for_reading.h"

namespace displays {

std::optional<std::string> xauthorityPath(const std::function<const char*(const char*)>& getEnv) {
  const char* file = getEnv("XAUTHORITY");
  if (file && *file) return std::string(file);
  const char* home = getEnv("HOME");
  if (home && *home) return std::string(home) + "/.Xauthority";
  return std::nullopt;
}

bool XauthorityReader::read(char* out, size_t size) {
  if (size > left_) return false;
  left_ -= size;
  while (size > 0) {
    if (begin_ == end_) {
      const ssize_t n = ::read(file_.get(), buffer_.data(), buffer_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      begin_ = 0;
      end_ = static_cast<size_t>(n);
    }
    const size_t taken = std::min(size, end_ - begin_);
    std::memcpy(out, buffer_.data() + begin_, taken);
    begin_ += taken;
    out += taken;
    size -= taken;
  }
  return true;
}

bool XauthorityReader::readLength(size_t& length) {
  unsigned char bytes[2];
  if (!read(reinterpret_cast<char*>(bytes), sizeof bytes)) return false;
  length = static_cast<size_t>(bytes[0]) << 8 | bytes[1];
  return true;
}

// Grows the field as its bytes arrive, so that a length the file does not
// hold costs nothing.
bool XauthorityReader::readField(std::string& field) {
  size_t length;
  if (!readLength(length)) return false;
  field.clear();
  char chunk[4096];
  while (length > 0) {
    const size_t size = std::min(length, sizeof chunk);
    if (!read(chunk, size)) return false;
    field.append(chunk, size);
    length -= size;
  }
  return true;
}

std::optional<XauthEntry> XauthorityReader::next() {
  XauthEntry entry;
  size_t family;
  if (!readLength(family)) return std::nullopt;
  entry.family = static_cast<uint16_t>(family);
  for (std::string* field : {&entry.address, &entry.number, &entry.name, &entry.data}) {
    if (!readField(*field)) return std::nullopt;
  }
  return entry;
}

bool xauthEntryApplies(const XauthEntry& e, std::string_view hostName,
                       std::string_view displayNumber) {
  const bool addressMatches =
      e.family == kFamilyWild || (e.family == kFamilyLocal && e.address == hostName);
  const bool displayMatches = e.number.empty() || e.number == displayNumber;
  return addressMatches && displayMatches;
}

std::optional<XauthEntry> findXauthEntry(const std::string& path, std::string_view hostName,
                                         std::string_view displayNumber) {
  Expected<UniqueFd, int> file = openForReading(path);
  if (!file) return std::nullopt;
  XauthorityReader reader(std::move(file).value());
  while (std::optional<XauthEntry> entry = reader.next()) {
    if (xauthEntryApplies(*entry, hostName, displayNumber)) return entry;
  }
  return std::nullopt;
}

XAuthorisation authorisationFor(const XauthEntry* entry) {
  if (!entry) return {};
  if (entry->name != "MIT-MAGIC-COOKIE-1" || entry->data.size() != 16)
    return {.usable = false, .name = {}, .data = {}};
  return {.usable = true, .name = entry->name, .data = entry->data};
}

}  // namespace displays
