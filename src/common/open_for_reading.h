#pragma once

#include <string>

#include "common/expected.h"
#include "common/unique_fd.h"

// Opens a file read-only without blocking, and refuses what is neither a
// regular file nor a directory: a FIFO would block the open until a writer
// came (or a read until it wrote), a device may never end. A directory is let
// through because reading it fails at once, which callers already handle as
// a failed read. The error is the errno value of the failed open or fstat,
// or EINVAL for a refused file: a read-only open never fails with EINVAL
// itself, so callers can tell the refusal apart, and ENOENT keeps meaning
// absence alone. The descriptor stays non-blocking, which changes nothing for
// a regular file.
Expected<UniqueFd, int> openForReading(const std::string& path);
