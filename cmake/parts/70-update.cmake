# Self-update. nv_update_core: version check, download, digest and applier,
# with the question handed in. nv_update adds the modal Yes/No box as the
# question and is what the program links.
add_library(nv_update_core STATIC client/semver.cpp client/update.cpp
  client/platform/update_linux.cpp)
target_link_libraries(nv_update_core PUBLIC nv_core)
add_library(nv_update STATIC client/update_ask.cpp)
target_link_libraries(nv_update PUBLIC nv_update_core nv_msgbox)
nv_program_link(nv_update)

if(NV_TESTS)
  nv_test(update_version_test LABEL unit SOURCES tests/unit/update_version_test.cpp
    LIBS nv_update_core)
  nv_test(update_check_test LABEL unit SOURCES tests/unit/update_check_test.cpp
    LIBS nv_update_core)
  nv_test(update_apply_test LABEL unit SOURCES tests/unit/update_apply_test.cpp
    LIBS nv_update_core)
  # Runs the real service, and the program file in applier mode when it is built.
  nv_test(update_flow_test LABEL integration SOURCES tests/integration/update_flow_test.cpp
    LIBS nv_update_core TIMEOUT 120)
  add_dependencies(update_flow_test norvanta-service)
  # The real question box under a private Xvfb.
  nv_test(update_box_test LABEL x11 SOURCES tests/x11/update_box_test.cpp
    LIBS nv_update TIMEOUT 120)
  add_dependencies(update_box_test norvanta-service)
endif()
