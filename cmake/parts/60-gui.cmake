add_library(nv_gui STATIC client/gui.cpp)
target_link_libraries(nv_gui PUBLIC nv_core)
nv_program_link(nv_gui)
