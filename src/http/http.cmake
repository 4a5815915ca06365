# Included by the top-level CMakeLists.txt after qmt_http is defined.
#
# The built-in front end: html/build.sh builds html/ with npm into html/dist/spa (when
# missing or stale) and writes its files as byte arrays into a generated source, which
# qmt_http links (so qmt and every test of the server carry the same front end).
file(GLOB_RECURSE qmt_spa_inputs CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/html/src/* ${CMAKE_SOURCE_DIR}/html/public/*)
file(GLOB qmt_spa_configs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/html/vite.config.*)
set(qmt_spa_cpp ${CMAKE_BINARY_DIR}/generated/embedded_spa.cpp)
add_custom_command(OUTPUT ${qmt_spa_cpp}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND bash ${CMAKE_SOURCE_DIR}/html/build.sh ${qmt_spa_cpp}
  DEPENDS ${qmt_spa_inputs} ${qmt_spa_configs}
    ${CMAKE_SOURCE_DIR}/html/index.html ${CMAKE_SOURCE_DIR}/html/package.json
    ${CMAKE_SOURCE_DIR}/html/package-lock.json ${CMAKE_SOURCE_DIR}/html/build.sh
  COMMENT "Building the front end (html/) and embedding html/dist/spa"
  VERBATIM)
add_library(qmt_spa_embedded STATIC ${qmt_spa_cpp})
target_link_libraries(qmt_spa_embedded PUBLIC qmt_deps)
target_link_libraries(qmt_http PUBLIC qmt_spa_embedded)
