# The command line (shared by the window and the headless run) and the update
# from the terminal: a console application around the same engine.

lumo_library(lumo_command_line
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/command_line.cpp
  DEPS lumo_emulator)

# The USB driver the command line chooses: emulated or libusb.
lumo_library(lumo_driver_setup
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/driver_setup.cpp
  DEPS lumo_command_line lumo_usb_driver
  PRIVATE_DEPS lumo_usb_driver_emulated lumo_usb_driver_libusb)

lumo_library(lumo_headless_progress
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/headless_progress.cpp
  DEPS lumo_progress)

# The headless run: a console application, no display needed.
lumo_library(lumo_headless
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/headless_session.cpp
    ${CMAKE_CURRENT_LIST_DIR}/headless_app.cpp
  DEPS lumo_command_line lumo_driver_setup lumo_headless_progress lumo_engine lumo_port_usb lumo_usb lumo::wxbase
  PRIVATE_DEPS lumo_embedded_image lumo_keep_awake)

# The program dispatches --headless before the toolkit starts.
if(TARGET lumo-update)
  target_link_libraries(lumo-update PRIVATE lumo_headless lumo_command_line)
endif()
