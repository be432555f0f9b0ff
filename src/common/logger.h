#pragma once

#include <string_view>

// Messages on standard error come in two forms: log lines, which carry the
// local date and time (and, once start-up is over, the writing source
// position), and bare messages, which are written exactly as given. Each
// message is handed to write(2) whole; a write of up to PIPE_BUF (4096)
// bytes to a pipe is atomic, so such messages from concurrent threads never
// interleave there. A longer message, or one to a file or terminal that
// writes only part, may be split by another thread's message.
namespace logger {

// Switches log lines from "date time message" to the full form
// "date time file.cpp:line: message".
void useFullFormat();

void line(const char* file, int lineNo, std::string_view message);

// Writes the line, then ends the process with status 1 at once.
[[noreturn]] void fatal(const char* file, int lineNo, std::string_view message);

// Writes text to standard error as it stands; the caller supplies any line end.
void bare(std::string_view text);

}  // namespace logger

#define LOG_LINE(message) ::logger::line(__FILE__, __LINE__, (message))
#define LOG_FATAL(message) ::logger::fatal(__FILE__, __LINE__, (message))
