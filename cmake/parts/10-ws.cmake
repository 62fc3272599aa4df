# WebSocket connection on Boost.Beast: the only client file that includes Beast.
add_library(nv_ws STATIC client/ws_conn.cpp)
target_link_libraries(nv_ws PUBLIC nv_core Boost::boost OpenSSL::SSL)
nv_program_link(nv_ws)

if(NV_TESTS)
  nv_test(wire_unit_test LABEL unit LIBS norvanta_common SOURCES tests/unit/wire_test.cpp)
  # Its own peers: a Beast WebSocket server (plain/TLS) and a CONNECT proxy.
  nv_test(ws_conn_test LABEL integration LIBS nv_ws Boost::boost OpenSSL::SSL TIMEOUT 120
    SOURCES tests/integration/ws_conn_test.cpp tests/support/ws_test_server.cpp
            tests/support/connect_proxy.cpp)
endif()

# Both readers on any bytes. Build and run with clang:
#   CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DNV_FUZZ=ON -DNV_TESTS=OFF -DNV_BENCH=OFF
#   cmake --build build/fuzz --target wire_fuzz && build/fuzz/wire_fuzz -max_total_time=60
nv_fuzz(wire_fuzz SOURCES tests/fuzz/wire_fuzz.cpp LIBS norvanta_common)
