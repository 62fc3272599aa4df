# The control window. nv_gui_app: the four operations, portable and testable
# without a display. nv_webview: the GTK 3 / WebKitGTK window. nv_gui: runGUI.
add_library(nv_gui_app STATIC client/gui_app.cpp)
target_link_libraries(nv_gui_app PUBLIC nv_core)

add_library(nv_webview STATIC client/platform/webview_linux.cpp)
target_link_libraries(nv_webview PUBLIC nv_gui_app PkgConfig::NV_GTK PkgConfig::NV_WEBKIT)
add_library(nv_gui STATIC client/gui.cpp)
target_link_libraries(nv_gui PUBLIC nv_gui_app nv_webview nv_host nv_update nv_page)
nv_program_link(nv_gui)

# GTK's link flags export the program's symbols, and JavaScriptCore (built
# without RTTI) then calls our sanitizer-instrumented copies of libstdc++'s
# inline code (std::shared_ptr's release), which UBSan's vptr check stops.
# A hidden definition in any object keeps the merged symbol out of the
# program's dynamic table, so the library keeps its own copy.
foreach(t nv_gui_app nv_webview nv_gui)
  target_compile_options(${t} PRIVATE -fvisibility-inlines-hidden)
endforeach()
# Nothing looks the program's symbols up by name; a link item comes after
# GTK's --export-dynamic and so undoes it.
target_link_libraries(nv_webview INTERFACE -Wl,--no-export-dynamic)

if(NV_TESTS)
  nv_test(gui_app_test LABEL unit SOURCES tests/unit/gui_app_test.cpp LIBS nv_gui_app)
  nv_test(gui_app_service_test LABEL integration SOURCES tests/integration/gui_app_service_test.cpp
    LIBS nv_gui_app)
  if(TARGET norvanta-service)
    add_dependencies(gui_app_service_test norvanta-service)
  endif()
  nv_test(control_window_test LABEL x11 SOURCES tests/x11/control_window_test.cpp
    LIBS nv_webview nv_ws nv_page nv_test_x TIMEOUT 240)
  add_dependencies(control_window_test norvanta-remote)
  if(TARGET norvanta-service)
    add_dependencies(control_window_test norvanta-service)
  endif()
endif()
