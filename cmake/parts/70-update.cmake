# Self-update. nv_update_core: version check, download, digest and applier,
# with the question handed in. nv_update adds the modal Yes/No box as the
# question (from nv_viewer) and is what the program links.
add_library(nv_update_core STATIC client/semver.cpp client/update.cpp
  client/platform/update_linux.cpp)
target_link_libraries(nv_update_core PUBLIC nv_core)
add_library(nv_update STATIC client/update_ask.cpp)
target_link_libraries(nv_update PUBLIC nv_update_core nv_viewer)
nv_program_link(nv_update)

if(NV_TESTS)
  nv_test(update_version_test LABEL unit SOURCES tests/unit/update_version_test.cpp
    LIBS nv_update_core)
  nv_test(update_check_test LABEL unit SOURCES tests/unit/update_check_test.cpp
    LIBS nv_update_core)
  nv_test(update_apply_test LABEL unit SOURCES tests/unit/update_apply_test.cpp
    LIBS nv_update_core)
endif()
