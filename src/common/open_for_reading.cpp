#include "common/open_for_reading.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

Expected<UniqueFd, int> openForReading(const std::string& path) {
  UniqueFd fd;
  do fd.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  while (!fd && errno == EINTR);
  if (!fd) return fail(errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(errno);
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return fail(EINVAL);
  return fd;
}
