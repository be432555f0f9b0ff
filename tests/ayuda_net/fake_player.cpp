/*
 * Runs the fake control port. The constructor binds a listener to a kernel-chosen loopback port
 * and starts serve() on a thread, which accepts one connection at a time and passes it to
 * handle(). handle() records the client's bytes in the newest entry of received_ and answers the
 * command as scripted. Every blocking wait goes through waitFor(), which also watches a stop pipe,
 * so the destructor's single byte ends the thread wherever it waits. serving_ and idle_ let
 * received() and clearReceived() wait for the current connection to finish.
 */
#include "fake_player.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::abort();
}

}  // namespace

FakePlayer::FakePlayer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) die("socket");
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0) die("bind");
  if (::listen(listener_, 16) != 0) die("listen");
  if (::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    die("getsockname");
  port_ = ntohs(address.sin_port);
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) die("pipe2");
  thread_ = std::thread([this] { serve(); });
}

FakePlayer::~FakePlayer() {
  (void)::write(stopPipe_[1], "x", 1);
  thread_.join();
  ::close(listener_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

void FakePlayer::script(const std::string& command, Answer answer) {
  std::lock_guard lock(mu_);
  answers_[command] = std::move(answer);
}

std::vector<std::string> FakePlayer::received() {
  std::unique_lock lock(mu_);
  // Waits at most 10 s; after that it returns what was recorded so far, even while a connection is
  // still open.
  idle_.wait_for(lock, std::chrono::seconds(10), [this] { return !serving_; });
  return received_;
}

void FakePlayer::clearReceived() {
  std::unique_lock lock(mu_);
  idle_.wait_for(lock, std::chrono::seconds(10), [this] { return !serving_; });
  received_.clear();
}

bool FakePlayer::waitFor(int fd, short events) {
  struct pollfd fds[2] = {{fd, events, 0}, {stopPipe_[0], POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) continue;  // EINTR
    // The stop pipe is checked first, so stopping wins even when the connection is ready too.
    if (fds[1].revents) return false;
    if (fds[0].revents) return true;
  }
}

void FakePlayer::appendReceived(const char* data, size_t size) {
  std::lock_guard lock(mu_);
  received_.back().append(data, size);
}

void FakePlayer::serve() {
  for (;;) {
    if (!waitFor(listener_, POLLIN)) return;
    // Non-blocking, so recv and send return EAGAIN instead of blocking past a stop request.
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (connection < 0) continue;
    {
      std::lock_guard lock(mu_);
      serving_ = true;
      received_.emplace_back();
    }
    handle(connection);
    ::close(connection);
    {
      std::lock_guard lock(mu_);
      serving_ = false;
    }
    idle_.notify_all();
  }
}

void FakePlayer::handle(int connection) {
  char buffer[4096];
  // Read the command up to its semicolon (or the client's end).
  std::string command;
  bool clientClosed = false;
  while (command.find(';') == std::string::npos) {
    if (!waitFor(connection, POLLIN)) return;
    const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      clientClosed = true;
      break;
    }
    command.append(buffer, static_cast<size_t>(n));
    appendReceived(buffer, static_cast<size_t>(n));
  }
  Answer answer;
  {
    std::lock_guard lock(mu_);
    // An unscripted command gets a default Answer with no bytes and Then::Close.
    const auto it = answers_.find(command.substr(0, command.find(';') + 1));
    if (it != answers_.end()) answer = it->second;
  }
  if (answer.then != Then::Silent) {
    std::string_view rest = answer.bytes;
    while (!rest.empty()) {
      if (!waitFor(connection, POLLOUT)) return;
      // MSG_NOSIGNAL makes a send to a closed client return an error instead of raising SIGPIPE.
      const ssize_t n = ::send(connection, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;  // the client gave up
      if (n > 0) rest.remove_prefix(static_cast<size_t>(n));
    }
    // Shuts only the sending side, so the client sees end of stream while its later bytes are
    // still recorded.
    if (answer.then == Then::Close) ::shutdown(connection, SHUT_WR);
  }
  // Record whatever else the client sends, until it closes.
  while (!clientClosed) {
    if (!waitFor(connection, POLLIN)) return;
    const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    appendReceived(buffer, static_cast<size_t>(n));
  }
}
