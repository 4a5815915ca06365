#pragma once
// Finding programs on the search path.
#include <string>
#include <string_view>

#include "core/error.h"

namespace qmt::platform {

// The full path of `name`: a name containing "/" is checked as given; otherwise each
// PATH directory is tried in order (an empty element is the current directory). A name
// ending in ".exe" that is not found is looked up again without the suffix, so the
// Windows program names used across the program find their counterparts here.
// Not found: "<name>: No such file or directory" (the system's own text).
Result<std::string> FindExecutable(std::string_view name);

// The same, searching the given PATH value instead of the environment's.
Result<std::string> FindExecutableIn(std::string_view name, std::string_view pathValue);

}  // namespace qmt::platform
