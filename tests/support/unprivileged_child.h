#pragma once

// Runs test code as a user without root's privileges, for the cases root
// would pass through (an unreadable file, a device only root may open).

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>

namespace test_support {

inline std::string readAll(FILE* file) {
  std::string text;
  std::rewind(file);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) text.append(buf, n);
  return text;
}

struct ChildResult {
  std::string stderrText;
  int exitStatus = -1;  // -1 when the child did not exit normally
};

// Runs fn in a forked child that has dropped root's privileges to the user
// "nobody", with its standard error captured; fn's int result becomes the
// child's exit status (so keep it below 100, which marks a failed set-up).
// Privileges are only dropped when running as root.
template <class F>
ChildResult runUnprivileged(F&& fn) {
  FILE* file = std::tmpfile();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(::fileno(file), STDERR_FILENO);
    if (::geteuid() == 0) {
      const struct passwd* nobody = ::getpwnam("nobody");
      if (nobody == nullptr || ::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
          ::setuid(nobody->pw_uid) != 0)
        ::_exit(100);
    }
    ::_exit(std::forward<F>(fn)());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ChildResult result;
  result.stderrText = readAll(file);
  std::fclose(file);
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  return result;
}

}  // namespace test_support
