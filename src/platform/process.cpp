// What starting a child means on every system: the folder it starts in by default.
#include "platform/process.h"

namespace qmt::platform {

namespace {
std::string gDefaultChildDir;  // written once at start, before any thread
}  // namespace

void SetDefaultChildDir(std::string dir) { gDefaultChildDir = std::move(dir); }
const std::string& DefaultChildDir() { return gDefaultChildDir; }

}  // namespace qmt::platform
