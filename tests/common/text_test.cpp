/*
 * Checks the UTF-8 validity test, the repair that replaces bad bytes, and trimSpace.
 */
#include "common/text.h"

#include <gtest/gtest.h>

namespace {

// Truncated, overlong, surrogate and out-of-range sequences fail, as does a stray continuation
// byte; an embedded NUL is valid.
TEST(Utf8, Validity) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9", true},           // é
      {"\xE2\x82\xAC", true},       // €
      {"\xF0\x9F\x98\x80", true},   // emoji
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xC3", false},              // truncated
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xFF", false},
      {"a\x80", false},
      {std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidUtf8(c.text), c.valid) << c.text;
}

// Each byte of a broken sequence gets its own replacement, so two bytes give two and an encoded
// surrogate's three bytes give three.
TEST(Utf8, OneReplacementPerBadByte) {
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(toValidUtf8("ok\xC3\xA9"), "ok\xC3\xA9");
  EXPECT_EQ(toValidUtf8("a\xFF"
                        "b"),
            "a" + r + "b");
  EXPECT_EQ(toValidUtf8("\xE2\x82"), r + r);
  EXPECT_EQ(toValidUtf8("\xED\xA0\x80"), r + r + r);
}

// ASCII whitespace, including \v and \f, is removed along with the Unicode spaces marked below. An
// invalid byte is kept, and inner spaces stay.
TEST(TrimSpace, BothEnds) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"  x  ", "x"},
      {"\t\r\n\v\fx y\r", "x y"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},  // no-break space, ideographic space
      {"\xC2\x85x", "x"},              // next line
      {"x\xC3\xA9", "x\xC3\xA9"},
      {" \xFF ", "\xFF"},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.out) << c.in;
}

}  // namespace
