target_sources(nv_core PRIVATE client/ids.cpp client/config.cpp client/protect.cpp client/proxy.cpp
  client/http_curl.cpp client/service_client.cpp client/entry.cpp client/platform/process_linux.cpp)

if(NV_TESTS)
  nv_test(core_unit_test LABEL unit LIBS nv_core SOURCES
    tests/unit/ids_test.cpp tests/unit/config_test.cpp tests/unit/proxy_test.cpp
    tests/unit/entry_test.cpp tests/unit/json_lenient_test.cpp)
  nv_test(core_integration_test LABEL integration LIBS nv_core SOURCES
    tests/integration/api_post_test.cpp tests/integration/viewer_mode_test.cpp
    tests/integration/process_test.cpp)
endif()

nv_fuzz(config_fuzz SOURCES tests/fuzz/config_fuzz.cpp LIBS nv_core)
