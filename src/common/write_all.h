#pragma once

#include <string_view>

// Writes all of text to fd, going on after short writes and interruptions;
// false once a write fails.
bool writeAll(int fd, std::string_view text);
