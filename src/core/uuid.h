#pragma once
// Random (version 4) UUIDs from the system's cryptographic random source.
#include <string>

namespace qmt {

// Lower-case canonical text, e.g. "0f8fad5b-d9cb-469f-a165-70867728950e".
std::string NewUUID();

}  // namespace qmt
