# WebSocket connection on Boost.Beast: the only client file that includes Beast.
add_library(nv_ws STATIC client/ws_conn.cpp)
target_link_libraries(nv_ws PUBLIC nv_core Boost::boost OpenSSL::SSL)
nv_program_link(nv_ws)
