// A display pass against the real Xvfb, started with its socket in the
// test's own socket directory: a private mount namespace puts that directory
// where Xvfb makes its socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "display_test_fixture.h"

namespace {

constexpr int kSetupFailed = 99;

class Xvfb {
 public:
  Xvfb(const std::string& socketDir, const std::string& geometry, const std::string& logFile) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      ::mkdir("/tmp/.X11-unix", 01777);
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(socketDir.c_str(), "/tmp/.X11-unix", nullptr, MS_BIND, nullptr) != 0)
        ::_exit(kSetupFailed);
      const int displayFd = ::dup(fds[1]);  // without close-on-exec
      const std::string fd = std::to_string(displayFd);
      const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(log, STDERR_FILENO);
      ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", geometry.c_str(),
              "-nolisten", "tcp", static_cast<char*>(nullptr));
      ::_exit(kSetupFailed);
    }
    ::close(fds[1]);
    displayPipe_ = fds[0];
    // Xvfb writes its display number and a line end once it accepts
    // connections; the pipe stays open, for it fails on a write to a closed one.
    std::string text;
    char c;
    pollfd p{displayPipe_, POLLIN, 0};
    while (text.find('\n') == std::string::npos && ::poll(&p, 1, 30000) > 0 &&
           ::read(displayPipe_, &c, 1) == 1)
      text += c;
    if (text.ends_with('\n')) display_ = text.substr(0, text.size() - 1);
  }

  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (displayPipe_ >= 0) ::close(displayPipe_);
  }

  // The display number, "" when Xvfb did not come up.
  const std::string& display() const { return display_; }

  bool couldNotStart() {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = 0;
    return WIFEXITED(status) && WEXITSTATUS(status) == kSetupFailed;
  }

 private:
  pid_t pid_ = -1;
  int displayPipe_ = -1;
  std::string display_;
};

TEST_F(DisplayPassTest, XvfbShowsItsOneOutputConnectedWithItsGeometry) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/Xvfb";
  ::chmod(paths_.socketDir.c_str(), 01777);
  paths_.xTimeLimit = std::chrono::seconds(10);
  const std::string log = dir_ / "xvfb.log";
  Xvfb xvfb(paths_.socketDir, "1366x768x24", log);
  if (xvfb.display().empty() && xvfb.couldNotStart())
    GTEST_SKIP() << "no private mount namespace for Xvfb";
  ASSERT_NE(xvfb.display(), "");
  EXPECT_EQ(displays::directoryEntries(paths_.socketDir),
            std::vector<std::string>{"X" + xvfb.display()});

  EXPECT_EQ(pass(), "") << "Xvfb's messages:\n" << std::ifstream(log).rdbuf();
  const auto got = series();
  ASSERT_EQ(got.size(), 5u) << ::testing::PrintToString(got);
  std::string name;
  for (const auto& [key, value] : got)
    if (key.starts_with("dmp_output_resolution_x{name=")) name = key.substr(29, key.size() - 30);
  std::map<std::string, double> want;
  expectOutput(want, name, "normal", 1, 1366, 768, 0, 0);
  EXPECT_EQ(got, want);
}

}  // namespace
