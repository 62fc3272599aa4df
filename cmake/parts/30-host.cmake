# Sharing side: screen capture, input injection, host session.

# One Xlib connection with its errors recorded (capture and input each open one).
add_library(nv_x11 STATIC client/platform/x11_display_linux.cpp)
target_link_libraries(nv_x11 PUBLIC norvanta_common PkgConfig::NV_X11)

add_library(nv_capture STATIC client/bilinear.cpp client/capture.cpp
  client/platform/screen_x11_linux.cpp)
target_link_libraries(nv_capture PUBLIC norvanta_common nv_x11 PkgConfig::NV_TURBOJPEG)
# The kernel's results must not depend on fused multiply-adds.
set_source_files_properties(client/bilinear.cpp PROPERTIES COMPILE_OPTIONS "-ffp-contract=off")

add_library(nv_input STATIC client/input.cpp client/platform/input_sink_linux.cpp)
target_link_libraries(nv_input PUBLIC norvanta_common nv_x11)

add_library(nv_host STATIC client/host_stream.cpp)
target_link_libraries(nv_host PUBLIC nv_core nv_capture nv_input nv_ws nv_files)
nv_program_link(nv_host)

if(NV_TESTS)
  # Tests that look at an X display as a person would.
  add_library(nv_test_x STATIC tests/support/x_look.cpp)
  target_link_libraries(nv_test_x PUBLIC nv_test_support PkgConfig::NV_X11)

  nv_test(bilinear_test LABEL unit SOURCES tests/unit/bilinear_test.cpp LIBS nv_capture)
  nv_test(capture_test LABEL unit SOURCES tests/unit/capture_test.cpp LIBS nv_capture)
  nv_test(input_test LABEL unit SOURCES tests/unit/input_test.cpp LIBS nv_input)
  nv_test(capture_x11_test LABEL x11 SOURCES tests/x11/capture_x11_test.cpp LIBS nv_capture)
  nv_test(input_x11_test LABEL x11 SOURCES tests/x11/input_x11_test.cpp LIBS nv_input)
  nv_test(host_stream_test LABEL integration SOURCES tests/integration/host_stream_test.cpp
    LIBS nv_host TIMEOUT 180)
  if(TARGET norvanta-service)
    add_dependencies(host_stream_test norvanta-service)
  endif()
endif()

if(NV_BENCH)
  add_executable(bilinear_bench bench/bilinear_bench.cpp)
  target_link_libraries(bilinear_bench PRIVATE nv_capture)
  add_executable(frame_pipeline_bench bench/frame_pipeline_bench.cpp)
  target_link_libraries(frame_pipeline_bench PRIVATE nv_capture)
endif()
