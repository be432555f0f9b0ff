#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// A scripted X server on a Unix socket: the connection set-up, QueryExtension
// and the three RandR requests of a display pass, with error replies and
// faults of a broken or hostile server. It serves one connection at a time
// and records what the client sent. Replies are in the host's byte order,
// which is the order libxcb asks for.
namespace fakex {

inline constexpr uint8_t kRandrMajor = 140;
inline constexpr uint8_t kRandrFirstError = 147;

struct Output {
  uint32_t id;
  std::string name;
  uint8_t connection = 0;  // 0 connected, 1 disconnected, 2 unknown
  uint32_t crtc = 0;
  bool infoError = false;  // answer RRGetOutputInfo with BadRROutput
};

struct Crtc {
  uint32_t id;
  int16_t x = 0;
  int16_t y = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t rotation = 1;
};

enum class Stage { Setup, QueryExtension, ScreenResources, OutputInfo, CrtcInfo };

enum class Fault {
  None,
  ShortReply,     // a length field too small for what the reply's counts announce
  HugeLength,     // a length field of 0xFFFFFFFF (the largest the set-up allows there)
  CloseMidReply,  // part of the reply, then the connection is closed
  NeverAnswer,    // no reply; the connection stays open until the client leaves
  StopReading,    // the set-up reply, then the server's read side is shut down
};

struct Scenario {
  std::optional<std::string> requiredCookie;  // the MIT-MAGIC-COOKIE-1 the server insists on
  std::vector<uint32_t> roots = {0x2a0};      // one root window per screen
  bool randr = true;
  bool resourcesError = false;
  std::vector<Output> outputs;
  std::vector<Crtc> crtcs;
  Stage faultStage = Stage::Setup;
  Fault faultKind = Fault::None;
  int faultAt = 0;  // which request of faultStage (0 = the first) the fault hits
};

struct SetupRequest {
  char byteOrder;
  uint16_t major;
  uint16_t minor;
  std::string authName;
  std::string authData;
};

struct Request {
  uint8_t major;
  uint8_t minor;              // the data byte of the header: the minor opcode of extensions
  std::vector<uint8_t> body;  // after the 4-byte header
  bool pipelined;             // more of the client's bytes were waiting before the reply went out

  uint32_t word(size_t i) const;
  std::string text(size_t offset, size_t len) const;
};

class Server {
 public:
  Server(std::string socketPath, Scenario scenario);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::vector<SetupRequest> setups() const;
  std::vector<Request> requests() const;
  int connections() const;
  // Waits until the client has closed connections connections (or 10 s).
  bool waitClosed(int count) const;

 private:
  void run();
  void serve(int fd);
  bool readExact(int fd, void* buf, size_t n);
  bool waitForEof(int fd);
  bool faultHere(Stage stage);
  void transmit(int fd, std::vector<uint8_t> reply, Stage stage, bool faulted);

  const std::string path_;
  const Scenario scenario_;
  int listenFd_ = -1;
  int stopFd_ = -1;
  int stageCount_[5] = {};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<SetupRequest> setups_;
  std::vector<Request> requests_;
  int connections_ = 0;
  int closed_ = 0;
  std::thread thread_;
};

}  // namespace fakex
