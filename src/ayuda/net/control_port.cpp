#include "ayuda/net/control_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/errno_text.h"
#include "common/unique_fd.h"

namespace ayuda {

namespace {

using Stage = ControlPortFailure::Stage;
using Clock = std::chrono::steady_clock;

// Waits until fd is ready for events or the deadline passes; false when it
// passed. EINTR only shortens a wait.
bool waitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    struct pollfd p = {fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // the next call reports the error
  }
}

Failure<ControlPortFailure> failed(Stage stage, std::string text) {
  return fail(ControlPortFailure{stage, std::move(text)});
}

std::string limitText(std::chrono::milliseconds limit) {
  return std::to_string(limit.count()) + " ms";
}

Expected<std::string, ControlPortFailure> readReplyLine(int fd, const AyudaControlPort& port,
                                                        const std::string& from) {
  const auto deadline = Clock::now() + port.readTimeout;
  std::string line;
  char buffer[4096];
  for (;;) {
    // One byte over the cap is enough to know the line is too long.
    const size_t want = std::min(sizeof buffer, port.maxReply + 1 - line.size());
    const ssize_t n = ::recv(fd, buffer, want, 0);
    if (n > 0) {
      const size_t end = line.size();
      line.append(buffer, static_cast<size_t>(n));
      const size_t feed = line.find('\n', end);
      if (feed != std::string::npos) line.resize(feed + 1);
      if (line.size() > port.maxReply) {
        return failed(Stage::Read, "read from " + from + ": reply line longer than " +
                                       std::to_string(port.maxReply) + " bytes");
      }
      if (feed != std::string::npos) return line;
    } else if (n == 0) {
      return line;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!waitReady(fd, POLLIN, deadline)) {
        return failed(Stage::Read, "read from " + from + ": no reply line within " +
                                       limitText(port.readTimeout));
      }
    } else if (errno != EINTR) {
      return failed(Stage::Read, "read from " + from + ": " + errnoText(errno));
    }
  }
}

}  // namespace

Expected<std::string, ControlPortFailure> exchangeCommand(const AyudaControlPort& port,
                                                          std::string_view command) {
  const std::string to = port.address + ":" + std::to_string(port.port);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port.port);
  if (::inet_pton(AF_INET, port.address.c_str(), &address.sin_addr) != 1)
    return failed(Stage::Connect, "connect to " + to + ": not an IPv4 address");

  const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return failed(Stage::Connect, "socket: " + errnoText(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS)
      return failed(Stage::Connect, "connect to " + to + ": " + errnoText(errno));
    if (!waitReady(fd.get(), POLLOUT, Clock::now() + port.connectTimeout)) {
      return failed(Stage::Read, "connect to " + to + ": no connection within " +
                                     limitText(port.connectTimeout));
    }
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    if (error != 0) return failed(Stage::Connect, "connect to " + to + ": " + errnoText(error));
  }

  // A command is a few bytes, which a fresh socket takes whole. A failed send
  // shows up in the read that follows; MSG_NOSIGNAL keeps a closed peer from
  // raising SIGPIPE.
  (void)::send(fd.get(), command.data(), command.size(), MSG_NOSIGNAL);
  return readReplyLine(fd.get(), port, to);
}

}  // namespace ayuda
