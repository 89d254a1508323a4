# The window: application object, main window, keep-awake, and the program.

# Keep-awake: a logind sleep inhibitor over D-Bus (GIO) on Linux, the
# thread's execution state on Windows. Needs no display.
if(WIN32)
  lumo_library(lumo_keep_awake
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/keep_awake_win32.cpp
    DEPS lumo::wxbase)
else()
  lumo_library(lumo_keep_awake
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/keep_awake_linux.cpp
    DEPS lumo::wxbase
    PRIVATE_DEPS PkgConfig::GIO)
endif()

if(NOT LUMO_BUILD_GUI)
  return()
endif()

lumo_library(lumo_window
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/application.cpp
    ${CMAKE_CURRENT_LIST_DIR}/main_window.cpp
    ${CMAKE_CURRENT_LIST_DIR}/window_resources.cpp
    ${CMAKE_CURRENT_LIST_DIR}/xrc_panel.cpp
  DEPS lumo::wxgui lumo_progress lumo_driver_setup lumo_update_history
  PRIVATE_DEPS lumo_keep_awake lumo_os_image lumo_program_image lumo_window_files lumo_command_line
    lumo_engine lumo_port_usb lumo_update_stack lumo_usb lumo_embedded_image lumo_headless_progress)
# The build number shown in the window ("b124").
target_compile_definitions(lumo_window PUBLIC LUMO_BUILD_NUMBER=${PROJECT_VERSION_PATCH})

add_executable(lumo-update ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_compile_options(lumo-update PRIVATE ${LUMO_WARNINGS})
target_link_libraries(lumo-update PRIVATE lumo_window lumo_version lumo_user_file)

if(WIN32)
  # The program's icon "APPICON", manifest and version as Windows resources
  # (packaging/windows/). In a library of their own, which the program takes
  # whole: the resource compiler gets wx's include folders only, none of the
  # compilers' options.
  set(LUMO_WINDOWS_DIR ${PROJECT_SOURCE_DIR}/packaging/windows)
  configure_file(${LUMO_WINDOWS_DIR}/lumo-update.rc.in ${CMAKE_CURRENT_BINARY_DIR}/lumo-update.rc @ONLY)
  add_library(lumo_program_resources STATIC ${CMAKE_CURRENT_BINARY_DIR}/lumo-update.rc)
  set_target_properties(lumo_program_resources PROPERTIES LINKER_LANGUAGE C)
  target_include_directories(lumo_program_resources PRIVATE ${wxWidgets_INCLUDE_DIRS})
  set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/lumo-update.rc PROPERTIES
    OBJECT_DEPENDS "${LUMO_WINDOWS_DIR}/lumo-update.ico;${LUMO_WINDOWS_DIR}/lumo-update.manifest")
  target_link_libraries(lumo-update PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,lumo_program_resources>")
endif()

# The program's installed files (icons, desktop entry, udev rule, metainfo,
# man pages) are installed by packaging/.
include(GNUInstallDirs)
install(TARGETS lumo-update RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
