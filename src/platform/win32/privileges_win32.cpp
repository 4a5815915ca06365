#include "platform/privileges.h"

namespace qmt::platform {

// Windows has no superuser in the POSIX sense: an elevated administrator is the
// nearest, and Chrome keeps its sandbox under one. Answering true would only make the
// controlled browser give up a sandbox it can have.
bool RunningAsRoot() { return false; }

}  // namespace qmt::platform
