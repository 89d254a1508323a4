# Test main for tests of the real window (lumo_test(... GUI MAIN gui ...)):
# a GUI wx application under Xvfb whose modal dialogs never block.
if(NOT LUMO_BUILD_GUI)
  return()
endif()
# Clicks, waits, message-box expectations and the guard against unexpected
# dialogs, for any test of the window (also those with a main of their own).
add_library(lumo_test_gui STATIC
  ${CMAKE_CURRENT_LIST_DIR}/gui_testing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pump.cpp)
target_include_directories(lumo_test_gui PUBLIC ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
target_compile_options(lumo_test_gui PRIVATE ${LUMO_WARNINGS})
target_link_libraries(lumo_test_gui PUBLIC lumo::wxgui GTest::gtest)

add_library(lumo_test_main_gui STATIC ${CMAKE_CURRENT_LIST_DIR}/wx_gui_main.cpp)
target_compile_options(lumo_test_main_gui PRIVATE ${LUMO_WARNINGS})
target_link_libraries(lumo_test_main_gui PUBLIC lumo_test_gui)

# Main of a test of the program's own application object (it points D-Bus
# away with setenv: Linux's).
if(NOT WIN32)
  add_library(lumo_test_app_run STATIC ${CMAKE_CURRENT_LIST_DIR}/app_test_run.cpp)
  target_compile_options(lumo_test_app_run PRIVATE ${LUMO_WARNINGS})
  target_link_libraries(lumo_test_app_run PUBLIC lumo_test_gui PRIVATE lumo_usb_driver)
endif()
