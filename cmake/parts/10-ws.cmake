# WebSocket connection on Boost.Beast: the only client file that includes Beast.
add_library(nv_ws STATIC client/ws_conn.cpp)
target_link_libraries(nv_ws PUBLIC nv_core Boost::boost OpenSSL::SSL)
nv_program_link(nv_ws)

# Local peers for the connection's tests and benchmark: a Beast WebSocket
# server (plain/TLS) and a CONNECT proxy. Compiled once, used by both.
if(NV_TESTS OR NV_BENCH)
  add_library(nv_ws_test_peers STATIC tests/support/ws_test_server.cpp
    tests/support/connect_proxy.cpp)
  target_include_directories(nv_ws_test_peers PUBLIC ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(nv_ws_test_peers PUBLIC Boost::boost OpenSSL::SSL Threads::Threads)
endif()

if(NV_TESTS)
  nv_test(wire_unit_test LABEL unit LIBS norvanta_common SOURCES tests/unit/wire_test.cpp)
  nv_test(ws_conn_test LABEL integration LIBS nv_ws nv_ws_test_peers TIMEOUT 120
    SOURCES tests/integration/ws_conn_test.cpp)
endif()

# 64 KiB messages through a loopback Beast echo vs raw TCP (not run by ctest):
#   build/<release>/ws_throughput [MiB]
if(NV_BENCH)
  add_executable(ws_throughput bench/ws_throughput.cpp)
  target_link_libraries(ws_throughput PRIVATE nv_ws nv_ws_test_peers)
endif()

# Both readers on any bytes. Build and run with clang:
#   CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DNV_FUZZ=ON -DNV_TESTS=OFF -DNV_BENCH=OFF
#   cmake --build build/fuzz --target wire_fuzz && build/fuzz/wire_fuzz -max_total_time=60
# The readers' sources are compiled in here so that libFuzzer sees their coverage.
nv_fuzz(wire_fuzz SOURCES tests/fuzz/wire_fuzz.cpp client/wire.cpp client/json_lenient.cpp
  LIBS nlohmann_json::nlohmann_json)
