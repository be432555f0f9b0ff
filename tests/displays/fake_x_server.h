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
  uint32_t Id;
  std::string Name;
  uint8_t Connection = 0;  // 0 connected, 1 disconnected, 2 unknown
  uint32_t Crtc = 0;
  bool InfoError = false;  // answer RRGetOutputInfo with BadRROutput
};

struct Crtc {
  uint32_t Id;
  int16_t X = 0;
  int16_t Y = 0;
  uint16_t Width = 0;
  uint16_t Height = 0;
  uint16_t Rotation = 1;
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
  std::optional<std::string> RequiredCookie;  // the MIT-MAGIC-COOKIE-1 the server insists on
  std::vector<uint32_t> Roots = {0x2a0};      // one root window per screen
  bool Randr = true;
  bool ResourcesError = false;
  std::vector<Output> Outputs;
  std::vector<Crtc> Crtcs;
  Stage FaultStage = Stage::Setup;
  Fault FaultKind = Fault::None;
  int FaultAt = 0;  // which request of FaultStage (0 = the first) the fault hits
};

struct SetupRequest {
  char ByteOrder;
  uint16_t Major;
  uint16_t Minor;
  std::string AuthName;
  std::string AuthData;
};

struct Request {
  uint8_t Major;
  uint8_t Minor;              // the data byte of the header: the minor opcode of extensions
  std::vector<uint8_t> Body;  // after the 4-byte header
  bool Pipelined;             // more of the client's bytes were waiting before the reply went out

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
