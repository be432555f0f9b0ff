#include "common/errno_text.h"

#include <system_error>

std::string errnoText(int error) { return std::generic_category().message(error); }
