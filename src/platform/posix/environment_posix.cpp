/*
 * Copies the process's environment block into owned strings; a null block gives none.
 */
#include "platform/environment.h"

extern char** environ;

namespace qmt::platform {

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

}  // namespace qmt::platform
