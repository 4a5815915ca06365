#pragma once
// Environment lists for child processes ("NAME=value" entries).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qmt::platform {

// The program's own environment, in order.
std::vector<std::string> CurrentEnvironment();

// Whether names of environment variables are compared without regard to case: true on
// Windows (PATH and Path are one variable), false on POSIX (they are two).
bool EnvNamesIgnoreCase();

// `base` followed by `extra`, where an entry replaces every earlier entry (of base or
// extra) with the same name; names compared as `ignoreCase` says. The result keeps the
// position of the first occurrence of each name. Entries without "=" are kept as they
// are (treated as a name with an empty value).
std::vector<std::string> MergeEnvironment(const std::vector<std::string>& base,
                                          const std::vector<std::string>& extra, bool ignoreCase);

// The value of `name` in `env` (what follows the "=" of its last entry, a view into
// `env`), or none when it is not there. An entry without "=" has the empty value.
std::optional<std::string_view> FindEnv(const std::vector<std::string>& env, std::string_view name,
                                        bool ignoreCase);

// When none of LC_ALL, LC_CTYPE and LANG is set (non-empty) in `env`, adds LANG=C.UTF-8
// so that a child shell writes UTF-8.
void EnsureUtf8Locale(std::vector<std::string>& env);

}  // namespace qmt::platform
