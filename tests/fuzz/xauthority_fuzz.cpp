// The Xauthority reader. Reference: the entries decoded from the bytes in
// memory, up to the reader's bound on the whole file; the entry found is
// the first of them that applies.

#include <sys/mman.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "displays/xauthority.h"
#include "fuzz_input.h"

namespace {

using displays::XauthEntry;

std::vector<XauthEntry> expectedEntries(std::string_view bytes) {
  bytes = bytes.substr(0, displays::XauthorityReader::kMaxBytes);
  std::vector<XauthEntry> entries;
  const auto u16 = [&](size_t& out) {
    if (bytes.size() < 2) return false;
    out = static_cast<size_t>(static_cast<unsigned char>(bytes[0])) << 8 |
          static_cast<unsigned char>(bytes[1]);
    bytes.remove_prefix(2);
    return true;
  };
  for (;;) {
    XauthEntry e;
    size_t family;
    if (!u16(family)) return entries;
    e.family = static_cast<uint16_t>(family);
    for (std::string* field : {&e.address, &e.number, &e.name, &e.data}) {
      size_t length;
      if (!u16(length) || bytes.size() < length) return entries;
      *field = bytes.substr(0, length);
      bytes.remove_prefix(length);
    }
    entries.push_back(e);
  }
}

bool same(const XauthEntry& a, const XauthEntry& b) {
  return a.family == b.family && a.address == b.address && a.number == b.number &&
         a.name == b.name && a.data == b.data;
}

UniqueFd fileOf(std::string_view bytes) {
  UniqueFd fd(::memfd_create("xauthority", MFD_CLOEXEC));
  if (!fd || ::write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    std::abort();
  ::lseek(fd.get(), 0, SEEK_SET);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  // The host name and display number to look for come first.
  const std::string host(input.field());
  const std::string display(input.field());
  const std::string_view bytes = input.rest();
  const std::vector<XauthEntry> expected = expectedEntries(bytes);

  displays::XauthorityReader reader(fileOf(bytes));
  size_t count = 0;
  while (const std::optional<XauthEntry> entry = reader.next()) {
    FUZZ_CHECK(count < expected.size() && same(*entry, expected[count]));
    ++count;
  }
  FUZZ_CHECK(count == expected.size());

  const UniqueFd file = fileOf(bytes);
  const std::optional<XauthEntry> found =
      displays::findXauthEntry("/proc/self/fd/" + std::to_string(file.get()), host, display);
  const XauthEntry* first = nullptr;
  for (const XauthEntry& e : expected) {
    const bool address = e.family == displays::kFamilyWild ||
                         (e.family == displays::kFamilyLocal && e.address == host);
    if (address && (e.number.empty() || e.number == display)) {
      first = &e;
      break;
    }
  }
  FUZZ_CHECK(found.has_value() == (first != nullptr));
  if (found) FUZZ_CHECK(same(*found, *first));
  return 0;
}
