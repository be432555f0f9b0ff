#pragma once

// A JSON text split into its tokens once its grammar has been checked, each
// token with its own bytes of the text. Pure: no I/O.

#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"

namespace ayuda {

enum class JsonKind {
  Null,
  Boolean,
  Number,
  String,
  Key,
  ObjectStart,
  ObjectEnd,
  ArrayStart,
  ArrayEnd
};

struct JsonToken {
  JsonKind kind;
  std::string_view raw;  // the token's bytes in the text, as sent
  std::string text;      // a string's or a member name's decoded bytes
};

// The tokens of text, which must be one JSON value with only JSON white
// space around it, nested at most 1024 containers deep. Numbers are checked
// against the grammar, never converted, so that any number JSON can write
// passes, 1e400 included. In strings, bytes that are not UTF-8 stay as they
// are and a surrogate escape that is not half of a pair becomes U+FFFD.
// Failures begin with "invalid JSON: ".
Expected<std::vector<JsonToken>> tokenizeJson(std::string_view text);

}  // namespace ayuda
