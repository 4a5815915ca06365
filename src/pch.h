// Headers that most translation units of the program pull in, compiled once per build
// into a precompiled header (target_precompile_headers in the top CMakeLists.txt)
// instead of parsed again by every file. Only standard and third-party headers belong
// here: they never change between builds, whereas a header of our own here would make
// every file rebuild when it changes. Each file still includes what it uses, so it
// builds the same without the precompiled header (QMT_PCH=OFF, the fuzz build).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
