/*
 * Checks parseInt64 against a table of decimal texts, comparing both the value and the ok flag.
 */
#include "common/parse_int.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// A leading + and leading zeros are accepted, but spaces, separators, hex and exponents are not.
// An overflow returns the nearest limit with ok false, while any other bad text returns 0; a long
// number with trailing junk also returns 0.
TEST(ParseInt64, StrictDecimal) {
  const struct {
    const char* text;
    int64_t value;
    bool ok;
  } cases[] = {
      {"0", 0, true},
      {"42", 42, true},
      {"+42", 42, true},
      {"-42", -42, true},
      {"007", 7, true},
      {"9223372036854775807", kMax, true},
      {"-9223372036854775808", kMin, true},
      {"9223372036854775808", kMax, false},
      {"-9223372036854775809", kMin, false},
      {"99999999999999999999999", kMax, false},
      {"-99999999999999999999999", kMin, false},
      {"", 0, false},
      {"+", 0, false},
      {"-", 0, false},
      {" 1", 0, false},
      {"1 ", 0, false},
      {"1_000", 0, false},
      {"0x10", 0, false},
      {"1e3", 0, false},
      {"--1", 0, false},
      {"+-1", 0, false},
      {"two", 0, false},
      {"99999999999999999999x", 0, false},
  };
  for (const auto& c : cases) {
    const ParsedInt r = parseInt64(c.text);
    EXPECT_EQ(r.value, c.value) << '"' << c.text << '"';
    EXPECT_EQ(r.ok, c.ok) << '"' << c.text << '"';
  }
}

}  // namespace
