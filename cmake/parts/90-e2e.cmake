if(NV_TESTS)
  nv_test(settings_crash_test LABEL e2e LIBS nv_core SOURCES tests/e2e/settings_crash_test.cpp)
endif()

# Two PCs (two X servers), one service: the whole system as a user meets it.
if(NV_TESTS AND TARGET nv_service_test_util)
  nv_test(session_e2e_test LABEL e2e TIMEOUT 600
    SOURCES tests/e2e/session_e2e_test.cpp tests/e2e/desktop.cpp tests/e2e/two_pcs.cpp
    LIBS nv_service_test_util nv_core nv_test_x)
  add_dependencies(session_e2e_test norvanta-remote norvanta-service)
endif()

# Figures for the whole session (not run by ctest); run from a release build.
if(NV_BENCH AND NV_TESTS AND TARGET nv_service_test_util)
  add_executable(session_bench bench/session_bench.cpp tests/e2e/desktop.cpp tests/e2e/two_pcs.cpp)
  target_link_libraries(session_bench PRIVATE nv_core nv_test_x)
  target_compile_definitions(session_bench PRIVATE NV_BIN_DIR_DEFAULT="${CMAKE_BINARY_DIR}")
  add_dependencies(session_bench norvanta-remote norvanta-service)
endif()
