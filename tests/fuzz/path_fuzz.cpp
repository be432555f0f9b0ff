// Path clean-up. Reference: the path split at slashes and rebuilt on a
// stack of elements; the helpers built on cleanPath agree with it.

#include <string>
#include <vector>

#include "common/path.h"
#include "fuzz_input.h"

namespace {

// Cleans on a stack of kept elements: empty and "." elements are skipped, ".." pops the last kept
// element, and a ".." with nothing to pop is kept only for an unrooted path. For example,
// "a/../../b" keeps a, pops it, then keeps ".." and b, giving "../b".
std::string referenceClean(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> kept;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view element = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // A kept ".." is never popped, so "../.." stays as two elements instead of cancelling to
      // nothing.
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(element);
      }
      continue;
    }
    kept.push_back(element);
  }
  // A rooted path that keeps nothing still yields "/", since out starts with the slash.
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  // An unrooted path that keeps nothing, such as "" or "a/..", cleans to ".".
  return out.empty() ? "." : out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const std::string_view first = input.field();
  // The second path is all bytes after the first NUL, so it may itself hold NULs.
  const std::string_view second = input.rest();

  const std::string cleaned = cleanPath(first);
  FUZZ_CHECK(cleaned == referenceClean(first));
  // Cleaning is checked to be idempotent: a cleaned path cleans to itself.
  FUZZ_CHECK(cleanPath(cleaned) == cleaned);
  // The target starts non-empty to show that cleanPathInto replaces the text rather than appending
  // to it.
  std::string into = "left over";
  cleanPathInto(first, into);
  FUZZ_CHECK(into == cleaned);

  // joinPath must equal cleaning the two joined by one slash; with an empty first path that slash
  // makes the result rooted, e.g. "" and "x" give "/x".
  FUZZ_CHECK(joinPath(first, second) ==
             referenceClean(std::string(first) + "/" + std::string(second)));

  std::string appended(first);
  appendPathElement(appended, second);
  // Appending does not clean: it adds a slash only when first is non-empty and lacks a trailing
  // one.
  FUZZ_CHECK(appended == (first.empty() || first.ends_with('/')
                              ? std::string(first) + std::string(second)
                              : std::string(first) + "/" + std::string(second)));

  // The last element and the rest, of a path without trailing slashes.
  const std::string base = baseOf(first);
  FUZZ_CHECK(!base.empty());
  // This covers an empty path and a path of slashes only, which have no last element to take.
  if (first.find_first_not_of('/') == std::string_view::npos) {
    FUZZ_CHECK(base == (first.empty() ? "." : "/"));
  } else {
    // Trailing slashes are cut first, so "a/b//" has base "b".
    std::string_view trimmed = first.substr(0, first.find_last_not_of('/') + 1);
    FUZZ_CHECK(base == trimmed.substr(trimmed.rfind('/') + 1));
  }
  // The text before the last slash, not cleaned.
  const size_t slash = first.rfind('/');
  // For example, "a/b" gives "a", "/a" gives "/", and "a" gives ".".
  FUZZ_CHECK(directoryOf(first) == (slash == std::string_view::npos ? "."
                                    : slash == 0                    ? "/"
                                                                    : first.substr(0, slash)));
  return 0;
}
