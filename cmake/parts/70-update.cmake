add_library(nv_update STATIC client/update.cpp)
target_link_libraries(nv_update PUBLIC nv_core)
nv_program_link(nv_update)
