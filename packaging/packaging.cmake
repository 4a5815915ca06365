# Included by the top-level CMakeLists.txt after the program's targets.
#
# Installed layout (prefix /usr in the package):
#   lib/quillmate/qmt, lib/quillmate/libqmt_web_view_gtk.so  the program and the web view
#                                                             module it loads from beside it
#   bin/quillmate            launcher: the program with the user's data folder
#   share/applications, share/metainfo, share/icons/hicolor, share/man/man1, share/doc
# The program writes nothing under the prefix at run time: the launcher gives it a data
# folder of the user's, which also receives the front-end files.
set(qmt_pkg ${CMAKE_SOURCE_DIR}/packaging)
install(TARGETS qmt RUNTIME DESTINATION lib/quillmate)
install(TARGETS qmt_web_view_gtk LIBRARY DESTINATION lib/quillmate)
install(PROGRAMS ${qmt_pkg}/quillmate DESTINATION bin)
install(FILES ${qmt_pkg}/quillmate.desktop DESTINATION share/applications)
install(FILES ${qmt_pkg}/app.quillmate.Quillmate.metainfo.xml DESTINATION share/metainfo)
foreach(icon 16x16:icons/favicon-16x16.png 32x32:icons/favicon-32x32.png 64x64:logo.png
             96x96:icons/favicon-96x96.png 192x192:icons/favicon-192x192.png)
  string(REPLACE ":" ";" parts ${icon})
  list(GET parts 0 size)
  list(GET parts 1 file)
  install(FILES ${CMAKE_SOURCE_DIR}/html/public/${file} DESTINATION share/icons/hicolor/${size}/apps
    RENAME quillmate.png)
endforeach()
# Manual pages and the changelog go compressed, as Debian's policy asks.
set(qmt_man_gz ${CMAKE_BINARY_DIR}/generated/quillmate.1.gz)
add_custom_command(OUTPUT ${qmt_man_gz}
  COMMAND sh -c "gzip -9nc '${qmt_pkg}/quillmate.1' > '${qmt_man_gz}'"
  DEPENDS ${qmt_pkg}/quillmate.1 VERBATIM)
add_custom_target(qmt_man ALL DEPENDS ${qmt_man_gz})
install(FILES ${qmt_man_gz} DESTINATION share/man/man1)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/doc/quillmate)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmate)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "Quillmate developers <dev@quillmate.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop AI command-line assistant")
set(CPACK_PACKAGE_DESCRIPTION "Quillmate lets you chat with OpenAI-compatible models and give them jobs that
an agent carries out in your local shells and SSH hosts, with approval of each
command, an interactive terminal per task and a browser the agent can drive.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# The shared libraries the program and the web view module link, found by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# git keeps the checkpoints of commands run in a git work tree.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "bash, git")
# Without CJK fonts the Chinese interface shows empty boxes; chromium is the browser
# the agent drives.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-cjk, chromium")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "openssh-client, postgresql")
set(CPACK_STRIP_FILES ON)
include(CPack)
