#pragma once

#include <string>
#include <string_view>

// Whether text is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF.
bool isValidUtf8(std::string_view text);

// Replaces every byte that does not start a well-formed UTF-8 sequence with
// U+FFFD, one replacement per byte.
std::string toValidUtf8(std::string_view text);

// Removes white space (ASCII and the other Unicode white-space characters) at
// both ends.
std::string_view trimSpace(std::string_view text);
