# The control page: the source page with its fonts inlined, built by node from the
# npm font packages, kept as a file for the page tests and embedded into the program.
find_program(NV_NODE node REQUIRED)
set(NV_PAGE_HTML ${CMAKE_BINARY_DIR}/generated/app.html)
set(NV_PAGE_CPP ${CMAKE_BINARY_DIR}/generated/page_data.cpp)
add_custom_command(
  OUTPUT ${NV_PAGE_HTML} ${NV_PAGE_CPP}
  COMMAND ${NV_NODE} ${CMAKE_SOURCE_DIR}/client/page/build_page.mjs
    --src ${CMAKE_SOURCE_DIR}/client/page/app.html
    --modules ${CMAKE_SOURCE_DIR}/node_modules
    --html ${NV_PAGE_HTML}
    --cpp ${NV_PAGE_CPP}
  DEPENDS ${CMAKE_SOURCE_DIR}/client/page/app.html ${CMAKE_SOURCE_DIR}/client/page/build_page.mjs
    ${CMAKE_SOURCE_DIR}/package-lock.json
  COMMENT "Building the control page"
  VERBATIM)
add_library(nv_page STATIC ${NV_PAGE_CPP})
target_include_directories(nv_page PUBLIC ${CMAKE_SOURCE_DIR}/client)
nv_program_link(nv_page)

if(NV_TESTS)
  nv_test(page_embed_test LABEL unit SOURCES tests/page/embed_test.cpp LIBS nv_page TIMEOUT 30)
  add_test(NAME page_control_test COMMAND ${NV_NODE} --test ${CMAKE_SOURCE_DIR}/tests/page/)
  set_tests_properties(page_control_test PROPERTIES LABELS page TIMEOUT 300
    ENVIRONMENT "NV_PAGE_HTML=${NV_PAGE_HTML};NV_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endif()
