# The reference Remote service: HTTP API and WebSocket relay on one port.
# Beast stays in server/net.cpp; everything else is plain C++ in nv_service.
add_library(nv_service STATIC
  server/log.cpp server/secrets.cpp server/store.cpp server/guard.cpp server/manifest.cpp
  server/api.cpp server/hub.cpp server/relay_rules.cpp server/options.cpp)
target_include_directories(nv_service PUBLIC ${CMAKE_SOURCE_DIR}/server)
target_link_libraries(nv_service PUBLIC norvanta_common PkgConfig::NV_SQLITE OpenSSL::Crypto
  Threads::Threads)

add_executable(norvanta-service server/main.cpp server/net.cpp)
target_link_libraries(norvanta-service PRIVATE nv_service Boost::headers OpenSSL::SSL)

if(NV_TESTS)
  nv_test(service_unit_test LABEL unit LIBS nv_service SOURCES
    server/tests/guard_test.cpp server/tests/relay_rules_test.cpp server/tests/store_test.cpp)

  # Against the real service, with the program's own apiPost and wsConn.
  if(TARGET nv_ws)
    add_library(nv_service_test_util STATIC server/tests/service_util.cpp)
    target_include_directories(nv_service_test_util PUBLIC ${CMAKE_SOURCE_DIR}
      ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(nv_service_test_util PUBLIC nv_ws nv_test_support GTest::gtest)
    nv_test(service_api_test LABEL integration TIMEOUT 120 LIBS nv_service_test_util
      SOURCES tests/integration/service_api_test.cpp)
    nv_test(service_relay_test LABEL integration TIMEOUT 180 LIBS nv_service_test_util
      SOURCES tests/integration/service_relay_test.cpp)
    nv_test(service_tls_test LABEL integration TIMEOUT 120 LIBS nv_service_test_util
      SOURCES tests/integration/service_tls_test.cpp)
    add_dependencies(service_api_test norvanta-service)
    add_dependencies(service_relay_test norvanta-service)
    add_dependencies(service_tls_test norvanta-service)
  endif()
endif()

# HTTP requests into the API and relay messages into the routing rules. Build with clang:
#   CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DNV_FUZZ=ON -DNV_TESTS=OFF -DNV_BENCH=OFF
#   cmake --build build/fuzz --target service_request_fuzz
#   build/fuzz/service_request_fuzz -max_total_time=60
nv_fuzz(service_request_fuzz SOURCES tests/fuzz/service_request_fuzz.cpp
  LIBS nv_service Boost::headers)

# Relay figures (not run by ctest): bench/relay_bench.sh runs them on a release build.
if(NV_BENCH)
  add_executable(relay_bench bench/relay_bench.cpp)
  target_link_libraries(relay_bench PRIVATE nv_core)
  add_dependencies(relay_bench norvanta-service)
endif()
