#include "processes/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/directory_reader.h"
#include "common/errno_text.h"
#include "common/parse_int.h"
#include "common/unique_fd.h"

namespace processes {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Takes the next white-space separated field off the front of text.
std::string_view nextField(std::string_view& text) {
  size_t start = 0;
  while (start < text.size() && isBlank(text[start])) ++start;
  size_t end = start;
  while (end < text.size() && !isBlank(text[end])) ++end;
  const std::string_view field = text.substr(start, end - start);
  text.remove_prefix(end);
  return field;
}

// Fits "NNN/stat" for any directory entry name.
constexpr size_t kStatPathMax = sizeof(dirent64::d_name) + sizeof("/stat");
// A kernel stat line is a few hundred bytes; the fields needed come first.
constexpr size_t kStatReadMax = 4096;

// The command name of process entry `entry` of the open directory, or none.
std::optional<std::string_view> readCommandName(int dirFd, const char* entry, char* buffer) {
  char path[kStatPathMax];
  const size_t len = std::strlen(entry);
  // The name without its NUL: the suffix copied next brings one.
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
  std::memcpy(path, entry, len);
  std::memcpy(path + len, "/stat", sizeof("/stat"));
  const UniqueFd fd(::openat(dirFd, path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  const ssize_t n = ::read(fd.get(), buffer, kStatReadMax);
  if (n <= 0) return std::nullopt;
  return statCommandName(std::string_view(buffer, static_cast<size_t>(n)));
}

bool isProcessEntry(const char* name) {
  return name[0] >= '0' && name[0] <= '9' && parseInt64(name).ok;
}

}  // namespace

std::optional<std::string_view> statCommandName(std::string_view stat) {
  const size_t open = stat.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  const size_t close = stat.find(')', open + 1);
  if (close == std::string_view::npos) return std::nullopt;

  std::string_view rest = stat.substr(close + 1);
  if (nextField(rest).size() != 1) return std::nullopt;  // the state
  for (int i = 0; i < 3; ++i) {
    if (!parseInt64(nextField(rest)).ok) return std::nullopt;
  }
  return stat.substr(open + 1, close - open - 1);
}

Expected<int64_t> countProcessesNamed(const std::string& procRoot, std::string_view name) {
  const UniqueFd dir = openDirectory(procRoot);
  if (!dir) return fail("open " + procRoot + ": " + errnoText(errno));

  DirectoryReader entries(dir.get());
  char stat[kStatReadMax];
  int64_t count = 0;
  while (const char* entry = entries.next()) {
    if (!isProcessEntry(entry)) continue;
    const std::optional<std::string_view> command = readCommandName(dir.get(), entry, stat);
    if (command && *command == name) ++count;
  }
  if (entries.error() != 0) return fail("read " + procRoot + ": " + errnoText(entries.error()));
  return count;
}

bool processExists(const std::string& procRoot, int64_t pid) {
  struct stat st;
  return ::stat((procRoot + "/" + std::to_string(pid)).c_str(), &st) == 0;
}

}  // namespace processes
