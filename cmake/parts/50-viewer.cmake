add_library(nv_viewer STATIC client/viewer_stream.cpp)
target_link_libraries(nv_viewer PUBLIC nv_core)
nv_program_link(nv_viewer)
