if(NV_TESTS)
  nv_test(settings_crash_test LABEL e2e LIBS nv_core SOURCES tests/e2e/settings_crash_test.cpp)
endif()
