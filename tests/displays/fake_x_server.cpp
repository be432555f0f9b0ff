#include "fake_x_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace fakex {

namespace {

class Bytes {
 public:
  Bytes& u8(uint8_t v) {
    b_.push_back(v);
    return *this;
  }
  Bytes& u16(uint16_t v) { return raw(&v, 2); }
  Bytes& u32(uint32_t v) { return raw(&v, 4); }
  Bytes& pad(size_t n) {
    b_.insert(b_.end(), n, 0);
    return *this;
  }
  Bytes& text(const std::string& s) {
    raw(s.data(), s.size());
    return pad((4 - s.size() % 4) % 4);
  }
  std::vector<uint8_t>& bytes() { return b_; }

 private:
  Bytes& raw(const void* p, size_t n) {
    const auto* c = static_cast<const uint8_t*>(p);
    b_.insert(b_.end(), c, c + n);
    return *this;
  }
  std::vector<uint8_t> b_;
};

size_t padded(size_t n) { return (n + 3) / 4 * 4; }

void setLength(std::vector<uint8_t>& reply, uint32_t words) { std::memcpy(&reply[4], &words, 4); }

void sendAll(int fd, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

std::vector<uint8_t> errorReply(uint8_t code, uint16_t seq, uint32_t bad, uint8_t major,
                                uint8_t minor) {
  Bytes b;
  b.u8(0).u8(code).u16(seq).u32(bad).u16(minor).u8(major).pad(21);
  return b.bytes();
}

}  // namespace

uint32_t Request::word(size_t i) const {
  uint32_t v = 0;
  if (body.size() >= 4 * i + 4) std::memcpy(&v, &body[4 * i], 4);
  return v;
}

std::string Request::text(size_t offset, size_t len) const {
  if (body.size() < offset + len) return {};
  return std::string(reinterpret_cast<const char*>(&body[offset]), len);
}

Server::Server(std::string socketPath, Scenario scenario)
    : path_(std::move(socketPath)), scenario_(std::move(scenario)) {
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  ::unlink(path_.c_str());
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 8) != 0)
    throw std::runtime_error("fake X server cannot listen on " + path_ + ": " + strerror(errno));
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { run(); });
}

Server::~Server() {
  const uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);
  thread_.join();
  ::close(listenFd_);
  ::close(stopFd_);
  ::unlink(path_.c_str());
}

std::vector<SetupRequest> Server::setups() const {
  std::lock_guard lock(mu_);
  return setups_;
}

std::vector<Request> Server::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int Server::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

bool Server::waitClosed(int count) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return closed_ >= count; });
}

void Server::run() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard lock(mu_);
      ++connections_;
    }
    serve(fd);
    ::close(fd);
  }
}

// Reads n bytes; false at the client's end of the stream or when stopped.
bool Server::readExact(int fd, void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return false;
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool Server::waitForEof(int fd) {
  uint8_t sink[4096];
  while (readExact(fd, sink, 1)) {
  }
  pollfd stop{stopFd_, POLLIN, 0};
  const bool eof = ::poll(&stop, 1, 0) == 0;
  if (eof) {
    std::lock_guard lock(mu_);
    ++closed_;
  }
  cv_.notify_all();
  return eof;
}

bool Server::faultHere(Stage stage) {
  const int n = stageCount_[static_cast<int>(stage)]++;
  return scenario_.faultKind != Fault::None && scenario_.faultStage == stage &&
         scenario_.faultAt == n;
}

// Sends a reply, or what the scenario's fault makes of it. Returns after a
// fault that ends the conversation with the connection still to be closed.
void Server::transmit(int fd, std::vector<uint8_t> reply, Stage stage, bool faulted) {
  const Fault fault = faulted ? scenario_.faultKind : Fault::None;
  const size_t fixed = stage == Stage::Setup ? 8 : 32;
  switch (fault) {
    case Fault::None:
    case Fault::StopReading:
      sendAll(fd, reply.data(), reply.size());
      return;
    case Fault::ShortReply:
      if (stage == Stage::Setup) {
        // Ends before the first screen.
        const uint16_t words = (32 + 8 + 8) / 4;
        std::memcpy(&reply[6], &words, 2);
        reply.resize(8 + 4 * words);
      } else {
        setLength(reply, 0);
        reply.resize(32);
      }
      sendAll(fd, reply.data(), reply.size());
      return;
    case Fault::HugeLength:
      if (stage == Stage::Setup) {
        const uint16_t words = 0xFFFF;
        std::memcpy(&reply[6], &words, 2);
      } else {
        setLength(reply, 0xFFFFFFFF);
      }
      sendAll(fd, reply.data(), std::min(reply.size(), fixed + 32));
      return;
    case Fault::CloseMidReply:
      sendAll(fd, reply.data(), reply.size() > fixed ? fixed + 2 : fixed / 2);
      ::shutdown(fd, SHUT_RDWR);
      return;
    case Fault::NeverAnswer:
      return;
  }
}

void Server::serve(int fd) {
  uint8_t prefix[12];
  if (!readExact(fd, prefix, sizeof prefix)) return;
  SetupRequest setup{};
  setup.byteOrder = static_cast<char>(prefix[0]);
  uint16_t nameLen, dataLen;
  std::memcpy(&setup.major, prefix + 2, 2);
  std::memcpy(&setup.minor, prefix + 4, 2);
  std::memcpy(&nameLen, prefix + 6, 2);
  std::memcpy(&dataLen, prefix + 8, 2);
  std::vector<uint8_t> auth(padded(nameLen) + padded(dataLen));
  if (!readExact(fd, auth.data(), auth.size())) return;
  setup.authName.assign(reinterpret_cast<char*>(auth.data()), nameLen);
  setup.authData.assign(reinterpret_cast<char*>(auth.data()) + padded(nameLen), dataLen);
  {
    std::lock_guard lock(mu_);
    setups_.push_back(setup);
  }

  if (scenario_.requiredCookie &&
      (setup.authName != "MIT-MAGIC-COOKIE-1" || setup.authData != *scenario_.requiredCookie)) {
    const std::string reason = "Invalid MIT-MAGIC-COOKIE-1 key";
    Bytes b;
    b.u8(0).u8(static_cast<uint8_t>(reason.size())).u16(11).u16(0);
    b.u16(static_cast<uint16_t>(padded(reason.size()) / 4)).text(reason);
    sendAll(fd, b.bytes().data(), b.bytes().size());
    waitForEof(fd);
    return;
  }

  const std::string vendor = "fakex";
  Bytes s;
  const size_t extra = 32 + padded(vendor.size()) + 8 + 40 * scenario_.roots.size();
  s.u8(1).u8(0).u16(11).u16(0).u16(static_cast<uint16_t>(extra / 4));
  s.u32(1).u32(0x200000).u32(0x1fffff).u32(0);
  s.u16(static_cast<uint16_t>(vendor.size())).u16(65535);
  s.u8(static_cast<uint8_t>(scenario_.roots.size())).u8(1);
  s.u8(0).u8(0).u8(32).u8(32).u8(8).u8(255).pad(4);
  s.text(vendor);
  s.u8(24).u8(32).u8(32).pad(5);
  for (uint32_t root : scenario_.roots) {
    s.u32(root).u32(0x20).u32(0xffffff).u32(0).u32(0);
    s.u16(1920).u16(1080).u16(500).u16(300).u16(1).u16(1);
    s.u32(0x21).u8(0).u8(0).u8(24).u8(0);
  }
  const bool setupFault = faultHere(Stage::Setup);
  if (setupFault && scenario_.faultKind == Fault::StopReading) ::shutdown(fd, SHUT_RD);
  transmit(fd, s.bytes(), Stage::Setup, setupFault);
  if (setupFault && scenario_.faultKind == Fault::StopReading) {
    // Reading would see the shut read side at once; the client's close
    // shows as a hang-up.
    pollfd fds[2] = {{fd, 0, 0}, {stopFd_, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0 || !(fds[0].revents & POLLHUP || fds[1].revents)) {
    }
    {
      std::lock_guard lock(mu_);
      ++closed_;
    }
    cv_.notify_all();
    return;
  }
  if (setupFault) {
    waitForEof(fd);
    return;
  }

  uint16_t seq = 0;
  for (;;) {
    uint8_t header[4];
    if (!readExact(fd, header, sizeof header)) {
      waitForEof(fd);
      return;
    }
    uint16_t length;
    std::memcpy(&length, header + 2, 2);
    Request req{header[0], header[1], std::vector<uint8_t>(length > 0 ? 4 * length - 4 : 0), false};
    if (!readExact(fd, req.body.data(), req.body.size())) {
      waitForEof(fd);
      return;
    }
    ++seq;
    pollfd more{fd, POLLIN, 0};
    uint8_t peek;
    req.pipelined = ::poll(&more, 1, 0) > 0 && ::recv(fd, &peek, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }

    Stage stage;
    Bytes b;
    std::vector<uint8_t> reply;
    if (req.major == 98) {
      stage = Stage::QueryExtension;
      uint16_t nlen;
      std::memcpy(&nlen, req.body.data(), 2);
      const bool present = scenario_.randr && req.text(4, nlen) == "RANDR";
      b.u8(1).u8(0).u16(seq).u32(0).u8(present).u8(present ? kRandrMajor : 0);
      b.u8(present ? 89 : 0).u8(present ? kRandrFirstError : 0).pad(20);
      reply = b.bytes();
    } else if (req.major == kRandrMajor && req.minor == 8) {
      stage = Stage::ScreenResources;
      if (scenario_.resourcesError) {
        reply = errorReply(3, seq, req.word(0), kRandrMajor, 8);
      } else {
        const auto nc = scenario_.crtcs.size(), no = scenario_.outputs.size();
        b.u8(1).u8(0).u16(seq).u32(static_cast<uint32_t>(nc + no)).u32(1000).u32(900);
        b.u16(static_cast<uint16_t>(nc)).u16(static_cast<uint16_t>(no)).u16(0).u16(0).pad(8);
        for (const Crtc& c : scenario_.crtcs) b.u32(c.id);
        for (const Output& o : scenario_.outputs) b.u32(o.id);
        reply = b.bytes();
      }
    } else if (req.major == kRandrMajor && req.minor == 9) {
      stage = Stage::OutputInfo;
      const auto o = std::find_if(scenario_.outputs.begin(), scenario_.outputs.end(),
                                  [&](const Output& o) { return o.id == req.word(0); });
      if (o == scenario_.outputs.end() || o->infoError) {
        reply = errorReply(kRandrFirstError, seq, req.word(0), kRandrMajor, 9);
      } else {
        const uint16_t ncrtcs = o->crtc ? 1 : 0;
        const auto words = (4 + 4 * ncrtcs + padded(o->name.size())) / 4;
        b.u8(1).u8(0).u16(seq).u32(static_cast<uint32_t>(words)).u32(1000).u32(o->crtc);
        b.u32(520).u32(290).u8(o->connection).u8(0);
        b.u16(ncrtcs).u16(0).u16(0).u16(0).u16(static_cast<uint16_t>(o->name.size()));
        if (o->crtc) b.u32(o->crtc);
        b.text(o->name);
        reply = b.bytes();
      }
    } else if (req.major == kRandrMajor && req.minor == 20) {
      stage = Stage::CrtcInfo;
      const auto c = std::find_if(scenario_.crtcs.begin(), scenario_.crtcs.end(),
                                  [&](const Crtc& c) { return c.id == req.word(0); });
      if (c == scenario_.crtcs.end()) {
        reply = errorReply(kRandrFirstError + 1, seq, req.word(0), kRandrMajor, 20);
      } else {
        std::vector<uint32_t> driven;
        for (const Output& o : scenario_.outputs)
          if (o.crtc == c->id) driven.push_back(o.id);
        b.u8(1).u8(0).u16(seq).u32(static_cast<uint32_t>(driven.size())).u32(1000);
        b.u16(static_cast<uint16_t>(c->x)).u16(static_cast<uint16_t>(c->y));
        b.u16(c->width).u16(c->height).u32(0x50).u16(c->rotation).u16(0x3f);
        b.u16(static_cast<uint16_t>(driven.size())).u16(0);
        for (uint32_t id : driven) b.u32(id);
        reply = b.bytes();
      }
    } else {
      sendAll(fd, errorReply(1, seq, 0, req.major, req.minor).data(), 32);
      continue;
    }
    const bool faulted = faultHere(stage);
    transmit(fd, std::move(reply), stage, faulted);
    // A short reply keeps the stream in step; the other faults end it.
    if (faulted && scenario_.faultKind != Fault::ShortReply) {
      waitForEof(fd);
      return;
    }
  }
}

}  // namespace fakex
