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

# Through the real service to a real host session.
if(NV_TESTS AND TARGET nv_host AND TARGET nv_service_test_util)
  nv_test(file_transfer_test LABEL integration TIMEOUT 240
    SOURCES tests/integration/file_transfer_test.cpp
    LIBS nv_files nv_host nv_service_test_util)
  add_dependencies(file_transfer_test norvanta-service)
endif()

# 100 MB through the relay against socat; run on a release build (not by ctest).
if(NV_BENCH AND NV_TESTS AND TARGET nv_host)
  add_executable(file_transfer_bench bench/file_transfer_bench.cpp)
  target_link_libraries(file_transfer_bench PRIVATE nv_files nv_host nv_test_support)
  add_dependencies(file_transfer_bench norvanta-service)
endif()
