# The program's libraries in the Windows cross build: the ones Debian has no mingw build
# of come from the folders scripts/windows-deps.sh built (QMT_WINDOWS_DEPS, a list),
# libgcrypt and zlib from Debian's mingw packages, and the header-only ones (Boost,
# nlohmann/json, fmt) from the host's own headers.
set(QMT_WINDOWS_DEPS "" CACHE STRING "Folders of the cross-built libraries (include, lib)")
if(NOT QMT_WINDOWS_DEPS)
  message(FATAL_ERROR "QMT_WINDOWS_DEPS is empty: scripts/build-windows.sh builds the libraries and sets it")
endif()

# The host's include folder as a whole cannot be on the cross compiler's path (its libc
# headers would shadow mingw's), so the header-only libraries are linked into a folder
# of the build's own.
set(host_include ${CMAKE_BINARY_DIR}/host-include)
file(MAKE_DIRECTORY ${host_include})
foreach(dir boost nlohmann fmt)
  if(NOT EXISTS ${host_include}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${host_include}/${dir} SYMBOLIC)
  endif()
endforeach()

set(deps_include)
set(deps_lib)
foreach(prefix ${QMT_WINDOWS_DEPS})
  list(APPEND deps_include ${prefix}/include)
  list(APPEND deps_lib ${prefix}/lib)
endforeach()

# qmt_windows_library(NAME FILE...): the full path of the first of the static libraries
# found in the folders, or an error.
function(qmt_windows_library var)
  # Found again whenever the folders change (a new version of a library).
  if(NOT "${QMT_WINDOWS_DEPS}" STREQUAL "${QMT_WINDOWS_DEPS_SEARCHED}")
    unset(${var} CACHE)
  endif()
  foreach(name ${ARGN})
    find_library(${var} NAMES ${name} PATHS ${deps_lib} /usr/x86_64-w64-mingw32/lib
      NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
    if(${var})
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "Windows build: library ${ARGN} not found in ${deps_lib}")
endfunction()
foreach(lib sqlite3 re2 curl ssh pq pgcommon pgport)
  string(TOUPPER ${lib} up)
  qmt_windows_library(QMT_WIN_${up} lib${lib}.a)
endforeach()
qmt_windows_library(QMT_WIN_GCRYPT libgcrypt.a libgcrypt.dll.a)
qmt_windows_library(QMT_WIN_GPG_ERROR libgpg-error.a libgpg-error.dll.a)
qmt_windows_library(QMT_WIN_Z libz.a libz.dll.a)
set(QMT_WINDOWS_DEPS_SEARCHED "${QMT_WINDOWS_DEPS}" CACHE INTERNAL "")

add_library(qmt_deps INTERFACE)
# Narrow strings are UTF-8: the C runtime's conversion of them, which the standard
# library's paths use, is the program's own (src/platform/win32/narrow_text_win32.cpp),
# pulled in from the platform library by name.
target_link_options(qmt_deps INTERFACE -Wl,--wrap=mbrtowc -Wl,--undefined=__wrap_mbrtowc)
target_include_directories(qmt_deps INTERFACE ${CMAKE_SOURCE_DIR}/src)
target_include_directories(qmt_deps SYSTEM INTERFACE ${deps_include} ${host_include})
target_compile_definitions(qmt_deps INTERFACE BOOST_ASIO_NO_DEPRECATED FMT_HEADER_ONLY CURL_STATICLIB
  LIBSSH_STATIC)
# In link order: a library before the ones it uses. libssh's getopt comes from the C
# runtime's mingwex, named right after it: found first in libpgport (which has one of
# its own), it would clash with mingwex's, which the runtime pulls in anyway.
target_link_libraries(qmt_deps INTERFACE Threads::Threads
  ${QMT_WIN_CURL} ${QMT_WIN_SSH} mingwex ${QMT_WIN_GCRYPT} ${QMT_WIN_GPG_ERROR} ${QMT_WIN_Z}
  ${QMT_WIN_PQ} ${QMT_WIN_PGCOMMON} ${QMT_WIN_PGPORT} ${QMT_WIN_RE2} ${QMT_WIN_SQLITE3}
  bcrypt crypt32 secur32 ws2_32 mswsock iphlpapi shell32 advapi32 userenv ole32)
