# The game loop on SDL2 (window, ticks, input state, drawing, debug text).
add_library(nv_gameloop STATIC client/keys.cpp client/game_loop.cpp
  client/platform/game_loop_sdl_linux.cpp)
target_include_directories(nv_gameloop PUBLIC ${CMAKE_SOURCE_DIR}/client)
target_link_libraries(nv_gameloop PUBLIC PkgConfig::NV_SDL2)

# messageBoxYesNo: the viewer's close question and the update offer.
add_library(nv_msgbox STATIC client/platform/msgbox_linux.cpp)
target_include_directories(nv_msgbox PUBLIC ${CMAKE_SOURCE_DIR}/client)
target_link_libraries(nv_msgbox PUBLIC PkgConfig::NV_SDL2)
nv_program_link(nv_msgbox)

# The viewer session: relay, window, input forwarding.
add_library(nv_viewer STATIC client/viewer_stream.cpp client/viewer_game.cpp
  client/viewer_input.cpp client/platform/window_chrome_linux.cpp)
target_link_libraries(nv_viewer PUBLIC nv_core nv_gameloop nv_msgbox PkgConfig::NV_TURBOJPEG
  PkgConfig::NV_X11)
foreach(dep nv_ws nv_files)
  if(TARGET ${dep})
    target_link_libraries(nv_viewer PUBLIC ${dep})
  endif()
endforeach()
nv_program_link(nv_viewer)

if(NV_TESTS)
  nv_test(keys_test LABEL unit SOURCES tests/unit/keys_test.cpp LIBS nv_gameloop)
endif()
if(NV_TESTS)
  nv_test(game_loop_test LABEL unit SOURCES tests/unit/game_loop_test.cpp LIBS nv_gameloop)
  nv_test(viewer_input_test LABEL unit SOURCES tests/unit/viewer_input_test.cpp LIBS nv_viewer)
  nv_test(viewer_game_test LABEL unit SOURCES tests/unit/viewer_game_test.cpp LIBS nv_viewer)
endif()
# The real viewer against the real service, on its own X server.
if(NV_TESTS AND TARGET nv_service_test_util)
  nv_test(viewer_window_test LABEL x11 TIMEOUT 180 SOURCES tests/x11/viewer_window_test.cpp
    LIBS nv_service_test_util nv_core nv_test_x PkgConfig::NV_TURBOJPEG)
  add_dependencies(viewer_window_test norvanta-remote norvanta-service)
endif()

# Figures for the viewer (not run by ctest); build them in a release folder.
if(NV_BENCH AND NV_TESTS)
  add_executable(viewer_receive_bench bench/viewer_receive_bench.cpp)
  target_include_directories(viewer_receive_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(viewer_receive_bench PRIVATE nv_viewer PkgConfig::NV_TURBOJPEG)
  add_executable(viewer_input_bench bench/viewer_input_bench.cpp)
  target_link_libraries(viewer_input_bench PRIVATE nv_viewer nv_test_support PkgConfig::NV_X11)
  if(TARGET nv_service_test_util)
    add_executable(viewer_process_bench bench/viewer_process_bench.cpp)
    target_link_libraries(viewer_process_bench PRIVATE nv_service_test_util nv_core
      PkgConfig::NV_TURBOJPEG)
  endif()
endif()
