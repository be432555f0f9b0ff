#include "processes/process_table.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.h"

extern char** environ;

namespace processes {
namespace {

using test_support::TempDir;

TEST(StatCommandName, Table) {
  const struct {
    const char* stat;
    std::optional<std::string_view> name;
  } cases[] = {
      {"1234 (cefclient) S 1 1234 1234 0 -1 4194560 5000 0 0 0\n", "cefclient"},
      {"1 (systemd) S 0 1 1", "systemd"},
      {"7 (cef client) R 1 2 3 4", "cef client"},
      {"7 () S 1 2 3", ""},
      {"7 (a(b) S 1 2 3", "a(b"},
      {"7 (cefclient) S -1 +2 3", "cefclient"},
      {"7 (cefclient)\tS\t1\t2\t3\n", "cefclient"},
      {"7 (cefclient) Z 1 2 3 4)", "cefclient"},
      {"7 (cefclient) Z 1 2 3)", std::nullopt},
      // The name ends at the first ")": what follows must still be the fields.
      {"7 (x) (cefclient) S 1 2 3", std::nullopt},
      {"7 (cefclient) (x) S 1 2 3", std::nullopt},
      {"7 (cefclient) S 1 2", std::nullopt},
      {"7 (cefclient) S 1 2 x", std::nullopt},
      {"7 (cefclient) S 1 2 3x", std::nullopt},
      {"7 (cefclient) SS 1 2 3", std::nullopt},
      {"7 (cefclient) S 1 2 99999999999999999999", std::nullopt},
      {"7 (cefclient)", std::nullopt},
      {"7 (cefclient S 1 2 3", std::nullopt},
      {"7 cefclient) S 1 2 3", std::nullopt},
      {"garbage", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stat);
    EXPECT_EQ(statCommandName(c.stat), c.name);
  }
}

TEST(CountProcessesNamed, FakeProcessTable) {
  TempDir proc;
  const auto process = [&](const std::string& entry, const std::string& stat) {
    proc.write(entry + "/stat", stat);
  };
  process("1", "1 (cefclient) S 0 1 1 0 -1\n");
  process("22", "22 (cefclient) R 1 22 22 0 -1\n");
  process("333", "333 (cefclient2) S 1 333 333\n");
  process("4", "4 (Cefclient) S 1 4 4\n");
  process("5", "5 (cefclient) (x) S 1 5 5\n");  // a name holding ") ("
  process("6", "6 (x) (cefclient) S 1 6 6\n");
  process("7", "7 (cef client) S 1 7 7\n");
  process("8", "garbage\n");
  process("9", "");
  process("10", "10 (cefclient) S 1 2\n");
  std::filesystem::create_directories(proc / "11");  // ended while listed: no stat
  process("self", "12 (cefclient) S 1 12 12\n");
  process("12x", "12 (cefclient) S 1 12 12\n");
  process("99999999999999999999", "1 (cefclient) S 1 1 1\n");
  proc.write("13", "13 (cefclient) S 1 13 13\n");  // a file, not a directory
  // The command line says cefclient, the command name does not.
  process("14", "14 (sleep) S 1 14 14\n");
  proc.write("14/cmdline", std::string("cefclient\0", 10));

  const Expected<int64_t> got = countProcessesNamed(proc.path(), "cefclient");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 2);
  EXPECT_EQ(*countProcessesNamed(proc.path(), "cef client"), 1);
}

TEST(CountProcessesNamed, ManyEntriesNeedSeveralDirectoryReads) {
  TempDir proc;
  // A directory read takes some 340 such entries.
  for (int pid = 1; pid <= 1500; ++pid) {
    const std::string name = pid % 3 == 0 ? "cefclient" : "bash";
    proc.write(std::to_string(pid) + "/stat",
               std::to_string(pid) + " (" + name + ") S 1 1 1 0 -1 4194560\n");
  }
  EXPECT_EQ(*countProcessesNamed(proc.path(), "cefclient"), 500);
}

TEST(CountProcessesNamed, NoProcessesIsZero) {
  TempDir proc;
  const Expected<int64_t> got = countProcessesNamed(proc.path(), "cefclient");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 0);
}

TEST(CountProcessesNamed, UnlistableDirectoryFails) {
  TempDir dir;
  const std::string file = dir.write("file", "1 (cefclient) S 1 1 1\n");
  for (const std::string& root : {dir / "missing", file}) {
    SCOPED_TRACE(root);
    EXPECT_FALSE(countProcessesNamed(root, "cefclient"));
  }
}

// Starts path with the given argv[0]; the process sleeps for a minute.
pid_t spawn(const std::string& path, const char* argv0) {
  char* const argv[] = {const_cast<char*>(argv0), const_cast<char*>("60"), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

// Real processes, counted in a pid namespace of their own so that no other
// process on the machine can change the result. The count from our code and
// the one from pgrep come back through a pipe.
TEST(CountProcessesNamed, RealProcessesInAPidNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the namespaces";
  TempDir dir;
  const std::string cefclient = dir / "cefclient";
  const std::string cefclient2 = dir / "cefclient2";
  std::filesystem::copy_file("/bin/sleep", cefclient);
  std::filesystem::copy_file("/bin/sleep", cefclient2);
  std::filesystem::permissions(cefclient, std::filesystem::perms::owner_all);
  std::filesystem::permissions(cefclient2, std::filesystem::perms::owner_all);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(10);
    const pid_t init = ::fork();  // the first process of the new namespace
    if (init == 0) {
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("proc", "/proc", "proc", 0, nullptr) != 0)
        ::_exit(11);
      if (spawn(cefclient, "cefclient") < 0 || spawn(cefclient, "other") < 0 ||
          spawn(cefclient2, "cefclient2") < 0 || spawn("/bin/sleep", "cefclient") < 0)
        ::_exit(12);
      // posix_spawn returns once the program has been executed, so each
      // command name is already the new one.
      const Expected<int64_t> ours = countProcessesNamed("/proc", "cefclient");
      FILE* pgrep = ::popen("pgrep -c -x cefclient", "r");
      long theirs = -1;
      if (pgrep == nullptr || std::fscanf(pgrep, "%ld", &theirs) != 1) theirs = -1;
      if (pgrep != nullptr) ::pclose(pgrep);
      const std::string report = std::to_string(ours ? *ours : -1) + " " + std::to_string(theirs);
      (void)!::write(fds[1], report.data(), report.size());
      ::_exit(0);  // ends every process of the namespace
    }
    int status = 0;
    ::waitpid(init, &status, 0);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 13);
  }
  ::close(fds[1]);
  char buf[64] = {};
  const ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf), "2 2");
}

TEST(ProcessExists, FakeTable) {
  TempDir proc;
  std::filesystem::create_directories(proc / "100");
  proc.write("200", "");
  EXPECT_TRUE(processExists(proc.path(), 100));
  EXPECT_TRUE(processExists(proc.path(), 200));
  EXPECT_FALSE(processExists(proc.path(), 300));
  EXPECT_FALSE(processExists(proc.path(), -100));
  EXPECT_FALSE(processExists(proc / "missing", 100));
}

TEST(ProcessExists, RealProcesses) {
  EXPECT_TRUE(processExists("/proc", ::getpid()));
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(processExists("/proc", child));
}

}  // namespace
}  // namespace processes
