# The window: application object, main window, keep-awake, and the program.

# Keep-awake: a logind sleep inhibitor over D-Bus (GIO). Needs no display.
lumo_library(lumo_keep_awake
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/keep_awake.cpp
  DEPS lumo::wxbase
  PRIVATE_DEPS PkgConfig::GIO)

if(NOT LUMO_BUILD_GUI)
  return()
endif()

lumo_library(lumo_window
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/application.cpp
    ${CMAKE_CURRENT_LIST_DIR}/main_window.cpp
    ${CMAKE_CURRENT_LIST_DIR}/window_resources.cpp
    ${CMAKE_CURRENT_LIST_DIR}/xrc_panel.cpp
  DEPS lumo::wxgui lumo_progress lumo_driver_setup
  PRIVATE_DEPS lumo_keep_awake lumo_os_image lumo_program_image lumo_window_files lumo_command_line
    lumo_engine lumo_port_usb lumo_update_stack lumo_usb lumo_embedded_image)
# The build number shown in the window ("b124").
target_compile_definitions(lumo_window PUBLIC LUMO_BUILD_NUMBER=${PROJECT_VERSION_PATCH})

add_executable(lumo-update ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_compile_options(lumo-update PRIVATE ${LUMO_WARNINGS})
target_link_libraries(lumo-update PRIVATE lumo_window lumo_version)

# The program's installed files (icons, desktop entry, udev rule, metainfo,
# man pages) are installed by packaging/.
include(GNUInstallDirs)
install(TARGETS lumo-update RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
