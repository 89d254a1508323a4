# Test main for tests of the real window (lumo_test(... GUI MAIN gui ...)):
# a GUI wx application under Xvfb whose modal dialogs never block.
if(NOT LUMO_BUILD_GUI)
  return()
endif()
add_library(lumo_test_main_gui STATIC
  ${CMAKE_CURRENT_LIST_DIR}/wx_gui_main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pump.cpp)
target_include_directories(lumo_test_main_gui PUBLIC ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
target_compile_options(lumo_test_main_gui PRIVATE ${LUMO_WARNINGS})
target_link_libraries(lumo_test_main_gui PUBLIC lumo::wxgui GTest::gtest)
