# qmt_windows_manifest(TARGET): embeds the application manifest every Windows program
# of the project carries (cmake/windows/app.manifest.in):
#   activeCodePage UTF-8  the "ANSI" code page of the process is UTF-8 (Windows 10 1903
#                         and later), so the narrow calls of the C runtime and of
#                         libraries (fopen, getenv, a library's CreateFileA) take and
#                         give the UTF-8 the program keeps its text in;
#   longPathAware         paths beyond 260 characters work where the system allows them;
#   supportedOS           Windows 10 and 11, so the system gives the program their
#                         behaviour instead of an older version's;
#   asInvoker             runs with the rights of the user who started it, never asking
#                         for more.
# The manifest is resource 1 of type RT_MANIFEST, the one the loader reads for an
# executable. A no-op outside Windows, so callers need no condition of their own.
if(WIN32)
  enable_language(RC)
endif()
function(qmt_windows_manifest target)
  if(NOT WIN32)
    return()
  endif()
  set(QMT_MANIFEST_NAME "Quillmate.${target}")
  set(QMT_MANIFEST_VERSION "${PROJECT_VERSION}.0")
  set(dir ${CMAKE_BINARY_DIR}/generated/manifest/${target})
  configure_file(${CMAKE_SOURCE_DIR}/cmake/windows/app.manifest.in ${dir}/app.manifest @ONLY)
  file(WRITE ${dir}/manifest.rc.tmp "1 24 \"${dir}/app.manifest\"\n")
  file(COPY_FILE ${dir}/manifest.rc.tmp ${dir}/manifest.rc ONLY_IF_DIFFERENT)
  target_sources(${target} PRIVATE ${dir}/manifest.rc)
  set_property(SOURCE ${dir}/manifest.rc APPEND PROPERTY OBJECT_DEPENDS ${dir}/app.manifest)
endfunction()
