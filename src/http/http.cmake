# Included by the top-level CMakeLists.txt after qmt_http is defined.
#
# The built-in front end: html/build.sh builds html/ with npm into html/dist/spa (when
# missing or stale) and writes an assembler file that pulls each built file in with
# `.incbin`, plus the table of paths and sizes; qmt_http links the result (so qmt and
# every test of the server carry the same front end). The bytes never pass through C
# source text, so a multi-megabyte front end costs an assembler run, not a compile.
enable_language(ASM)
file(GLOB_RECURSE qmt_spa_inputs CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/html/src/* ${CMAKE_SOURCE_DIR}/html/public/*)
file(GLOB qmt_spa_configs CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/html/vite.config.* ${CMAKE_SOURCE_DIR}/html/tsconfig*.json)
set(qmt_spa_dir ${CMAKE_BINARY_DIR}/generated/spa)
set(qmt_spa_outputs ${qmt_spa_dir}/embedded_spa.S ${qmt_spa_dir}/embedded_spa.cpp)
add_custom_command(OUTPUT ${qmt_spa_outputs}
  COMMAND bash ${CMAKE_SOURCE_DIR}/html/build.sh ${qmt_spa_dir}
  DEPENDS ${qmt_spa_inputs} ${qmt_spa_configs}
    ${CMAKE_SOURCE_DIR}/html/index.html ${CMAKE_SOURCE_DIR}/html/package.json
    ${CMAKE_SOURCE_DIR}/html/package-lock.json ${CMAKE_SOURCE_DIR}/html/build.sh
    ${CMAKE_SOURCE_DIR}/html/compress.mjs
  COMMENT "Building the front end (html/) and embedding html/dist/spa"
  VERBATIM)
add_library(qmt_spa_embedded STATIC ${qmt_spa_outputs})
target_link_libraries(qmt_spa_embedded PUBLIC qmt_deps)
target_link_libraries(qmt_http PUBLIC qmt_spa_embedded)

# The front end's own tests: the type check of every .ts and .vue file (vue-tsc), Vitest
# unit tests in html/, and the end-to-end suite
# (the program, the fake model service, bash and chromium in a network namespace of
# their own), which writes screenshots of the main screens to <build>/screenshots.
if(QMT_TESTS)
  # A home of its own for npx (tests/e2e/harness.mjs makes one for the end-to-end suite).
  add_test(NAME frontend_typecheck COMMAND ${CMAKE_SOURCE_DIR}/tests/support/hermetic_run.sh npx --no-install vue-tsc --noEmit
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/html)
  add_test(NAME frontend_unit COMMAND ${CMAKE_SOURCE_DIR}/tests/support/hermetic_run.sh npx --no-install vitest run
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/html)
  add_test(NAME frontend_e2e
    COMMAND node ${CMAKE_SOURCE_DIR}/tests/e2e/e2e.mjs $<TARGET_FILE:qmt> ${CMAKE_BINARY_DIR}/screenshots)
  set_tests_properties(frontend_typecheck frontend_unit frontend_e2e PROPERTIES LABELS frontend)
  set_tests_properties(frontend_e2e PROPERTIES TIMEOUT 1800)
endif()
