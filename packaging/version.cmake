# Writes generated/version.h with the version and the commit the build is made from;
# run at every build (the commit changes without a new configure), and the header is
# replaced only when its text changes, so an unchanged commit rebuilds nothing.
# Usage: cmake -DSOURCE_DIR=… -DOUT=… -DVERSION=… -P version.cmake
execute_process(COMMAND git -C ${SOURCE_DIR} rev-parse --short=12 HEAD
  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR commit STREQUAL "")
  set(commit "unknown")
else()
  execute_process(COMMAND git -C ${SOURCE_DIR} status --porcelain --untracked-files=no
    OUTPUT_VARIABLE dirty OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT dirty STREQUAL "")
    string(APPEND commit "-modified")
  endif()
endif()
file(WRITE ${OUT}.new "#pragma once\n#define QMT_VERSION \"${VERSION}\"\n#define QMT_COMMIT \"${commit}\"\n")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
