# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (the POSIX-threads
# variant, so std::thread and std::mutex work).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QMT_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QMT_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QMT_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${QMT_MINGW_PREFIX}-windres)

# Libraries and headers come from the cross tool's own folders (and, later, from the
# cross-built libraries' prefix); programs run at build time come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${QMT_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under Wine when CMake itself has to run one.
find_program(QMT_WINE_LOADER NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(QMT_WINE_LOADER)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QMT_WINE_LOADER})
endif()
