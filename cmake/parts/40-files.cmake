# File transfer: receiving on the sharing PC, sending from the viewer (GTK dialog).
add_library(nv_files STATIC client/file_xfer.cpp client/file_send.cpp
  client/platform/file_dialog_linux.cpp)
target_link_libraries(nv_files PUBLIC nv_core PkgConfig::NV_GTK)
nv_program_link(nv_files)

if(NV_TESTS)
  nv_test(file_names_test LABEL unit SOURCES tests/unit/file_names_test.cpp LIBS nv_files)
  nv_test(file_recv_test LABEL unit SOURCES tests/unit/file_recv_test.cpp LIBS nv_files)
  nv_test(file_fault_test LABEL unit SOURCES tests/unit/file_fault_test.cpp LIBS nv_files)
  nv_test(file_send_test LABEL unit SOURCES tests/unit/file_send_test.cpp LIBS nv_files)
endif()
if(NV_TESTS)
  nv_test(file_dialog_test LABEL x11 SOURCES tests/x11/file_dialog_test.cpp LIBS nv_files
    TIMEOUT 120)
endif()
