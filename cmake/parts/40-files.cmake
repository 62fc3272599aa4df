# File transfer: receiving on the sharing PC, sending from the viewer (GTK dialog).
add_library(nv_files STATIC client/file_xfer.cpp client/file_send.cpp
  client/platform/file_dialog_linux.cpp)
target_link_libraries(nv_files PUBLIC nv_core PkgConfig::NV_GTK)
nv_program_link(nv_files)
