# Included by the top-level CMakeLists.txt after qmt_desktop is defined.
#
# The Linux web view (WebKitGTK on GTK 3) is a module of its own beside the program,
# libqmt_web_view_gtk.so, which qmt_desktop loads only when a window is to be shown:
# a program that only serves never maps the toolkit's libraries. The module uses only
# header-only parts of the program (web_view.h, the error type), so none of the
# program's state is duplicated inside it.
if(NOT WIN32)
  # (The Windows window is an app window of Edge or Chrome: web_view_loader_win32.cpp.)
  add_library(qmt_web_view_gtk MODULE ${CMAKE_SOURCE_DIR}/src/desktop/gtk/web_view_gtk.cpp)
  target_include_directories(qmt_web_view_gtk PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(qmt_web_view_gtk PRIVATE PkgConfig::WEBKITGTK)
  set_target_properties(qmt_web_view_gtk PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  # Whatever links the loader gets the module built beside it.
  add_dependencies(qmt_desktop qmt_web_view_gtk)
endif()
# The host's tests serve their pages with the program's own HTTP server.
if(TARGET qmt_desktop_tests)
  target_link_libraries(qmt_desktop_tests PRIVATE qmt_http)
endif()
