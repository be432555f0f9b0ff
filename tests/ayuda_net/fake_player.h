#pragma once

// A stand-in for the player's control port: a TCP server on a free loopback
// port, in a thread of its own, that answers each command as scripted and
// records every byte each connection sent.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FakePlayer {
 public:
  enum class Then {
    Close,  // answer, then close the sending side
    Wait,   // answer, then keep the connection open until the client closes it
    Silent  // answer nothing and wait for the client to close
  };
  struct Answer {
    std::string bytes;
    Then then = Then::Close;
  };

  FakePlayer();
  ~FakePlayer();
  FakePlayer(const FakePlayer&) = delete;
  FakePlayer& operator=(const FakePlayer&) = delete;

  uint16_t port() const { return port_; }

  // The answer to a command (its bytes up to and including the semicolon).
  // A command without one is closed without a reply.
  void script(const std::string& command, Answer answer);

  // What each connection sent, in the order of the connections. Waits until
  // the connection being served, if any, has been closed by the client.
  std::vector<std::string> received();
  void clearReceived();

 private:
  void serve();
  void handle(int connection);
  bool waitFor(int fd, short events);  // false once stop is asked for
  void appendReceived(const char* data, size_t size);

  int listener_ = -1;
  int stopPipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable idle_;
  bool serving_ = false;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> received_;
  std::thread thread_;
};
