#pragma once

#include <string>

// The C library's description of an errno value ("No such file or
// directory"), safe to call from any thread.
std::string errnoText(int error);
