#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "displays/xauthority.h"

struct xcb_connection_t;

namespace displays {

enum class ReplyStatus {
  Ok,
  // The server answered with an error, or with a reply whose lengths do not
  // add up; the connection is still in step and can be asked again.
  Refused,
  // No answer: the connection broke or the time limit passed. Nothing more
  // can be asked on it.
  Lost,
};

template <class T>
struct XReply {
  ReplyStatus status = ReplyStatus::Lost;
  T value{};
};

struct OutputInfo {
  std::string name;  // the bytes of the reply, unchanged
  uint32_t crtc = 0;
  uint8_t connection = 0;
};

struct CrtcInfo {
  int16_t x = 0;
  int16_t y = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t rotation = 0;
};

class ConnectionWatchdog;

// One X11 connection over a local socket, asking RandR one request at a time.
// Every wait on the server (connecting, the set-up, each reply) is bounded by
// the time limit: when it passes, the socket is shut down and the wait ends
// as Lost. A server that closes its end cannot kill the process by SIGPIPE:
// the signal is held for the calling thread while the connection lives, so
// the client must be used and destroyed on the thread that created it.
class XClient {
 public:
  XClient(const std::string& socketPath, unsigned screen, const XAuthorisation& auth,
          std::chrono::milliseconds timeLimit);
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  // Whether the set-up succeeded and the server offers the screen.
  bool connected() const { return connection_ != nullptr; }

  // Asks for the "RANDR" extension with QueryExtension; true when present.
  bool initRandr();

  // The outputs of RRGetScreenResources on the screen's root window, in the
  // server's order.
  XReply<std::vector<uint32_t>> screenResources();
  XReply<OutputInfo> outputInfo(uint32_t output);
  XReply<CrtcInfo> crtcInfo(uint32_t crtc);

 private:
  class SigpipeHeld;
  std::unique_ptr<SigpipeHeld> sigpipe_;
  std::chrono::milliseconds timeLimit_;
  std::unique_ptr<ConnectionWatchdog> watchdog_;
  xcb_connection_t* connection_ = nullptr;
  uint32_t root_ = 0;
};

}  // namespace displays
