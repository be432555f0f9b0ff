#pragma once

#include <string>
#include <string_view>

// Path helpers. All are lexical: the disk is never consulted.

// Runs of slashes become one, "." elements go, ".." removes the element
// before it (at the root it is dropped), no trailing slash. An empty path
// becomes ".".
std::string cleanPath(std::string_view path);

// cleanPath into a buffer the caller keeps, for loops that clean many paths.
void cleanPathInto(std::string_view path, std::string& out);

// directory and name joined by one slash, cleaned.
std::string joinPath(std::string_view directory, std::string_view name);

// Appends a path element, adding a slash unless the path already ends in one.
void appendPathElement(std::string& path, std::string_view name);

// The directory part of a path, "." for a path without a slash.
std::string directoryOf(std::string_view path);

// The last element of a path, trailing slashes ignored; "." for the empty
// path and "/" for the root.
std::string baseOf(std::string_view path);
