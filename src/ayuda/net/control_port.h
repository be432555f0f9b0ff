#pragma once

// One command and its reply line on the Ayuda player's TCP control port.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/expected.h"

namespace ayuda {

struct AyudaControlPort {
  std::string address = "127.0.0.1";
  uint16_t port = 7185;
  // A player that accepts and never answers must not hold up the poll loop.
  std::chrono::milliseconds connectTimeout{5000};
  std::chrono::milliseconds readTimeout{10000};  // for the whole reply line
  // The longest reply line taken, line feed included; a longer one is a read
  // failure rather than an ever-growing buffer.
  size_t maxReply = 1 << 20;
};

// Why an exchange failed: the connection could not be made, or no reply line
// came (an expired time limit, also while connecting, counts here); with the
// text of the failure.
struct ControlPortFailure {
  enum class Stage { Connect, Read };
  Stage stage;
  std::string text;
};

// Opens a new connection, sends the command exactly as given, reads the
// reply line up to and including its line feed (or up to the end of the
// stream) and closes the connection.
Expected<std::string, ControlPortFailure> exchangeCommand(const AyudaControlPort& port,
                                                          std::string_view command);

}  // namespace ayuda
