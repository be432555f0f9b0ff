#include "common/path.h"

void cleanPathInto(std::string_view path, std::string& out) {
  out.clear();
  if (path.empty()) {
    out = ".";
    return;
  }
  const bool rooted = path[0] == '/';
  if (rooted) out = "/";
  // ".." may remove elements only after this point: the root, or the leading
  // ".." elements of a relative path, which nothing can remove.
  size_t backtrackLimit = out.size();
  const size_t n = path.size();
  size_t r = 0;
  while (r < n) {
    const auto elementEndsAt = [&](size_t i) { return i == n || path[i] == '/'; };
    if (path[r] == '/' || (path[r] == '.' && elementEndsAt(r + 1))) {
      ++r;
    } else if (path[r] == '.' && r + 1 < n && path[r + 1] == '.' && elementEndsAt(r + 2)) {
      r += 2;
      if (out.size() > backtrackLimit) {
        size_t w = out.size() - 1;
        while (w > backtrackLimit && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        backtrackLimit = out.size();
      }
    } else {
      if (out.size() > (rooted ? 1u : 0u)) out += '/';
      while (r < n && path[r] != '/') out += path[r++];
    }
  }
  if (out.empty()) out = ".";
}

std::string cleanPath(std::string_view path) {
  std::string out;
  cleanPathInto(path, out);
  return out;
}

std::string joinPath(std::string_view directory, std::string_view name) {
  std::string joined(directory);
  joined += '/';
  joined += name;
  return cleanPath(joined);
}

void appendPathElement(std::string& path, std::string_view name) {
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
}

std::string directoryOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string baseOf(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}
