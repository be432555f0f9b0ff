// The kernel-log record parser. Reference: the record split the plain way
// (first line, the prefix before its first ';', the prefix's first three
// comma-separated fields as decimal integers).

#include <cstdint>
#include <string>

#include "common/parse_int.h"
#include "dmesg/kmesg.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string record(reinterpret_cast<const char*>(data), size);
  const dmesg::DmesgMessage parsed = dmesg::parse_message(record);

  dmesg::DmesgMessage expected;
  const std::string line = record.substr(0, record.find('\n'));
  const size_t semicolon = line.find(';');
  if (semicolon != std::string::npos) {
    std::string prefix = line.substr(0, semicolon);
    int64_t fields[3];
    int found = 0;
    bool ok = true;
    for (; found < 3 && ok; ++found) {
      const size_t comma = prefix.find(',');
      const std::string field = prefix.substr(0, comma);
      if (found < 2 && comma == std::string::npos) {
        ok = false;
        break;
      }
      const ParsedInt value = parseInt64(field);
      ok = value.ok;
      fields[found] = value.value;
      prefix = comma == std::string::npos ? "" : prefix.substr(comma + 1);
    }
    if (ok) expected = {fields[0], fields[1], fields[2], line.substr(semicolon + 1)};
  }
  FUZZ_CHECK(parsed == expected);
  return 0;
}
