# The USB port: the port bound to a device stream of the USB transport.
lumo_library(lumo_port_usb
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/port_usb.cpp
    ${CMAKE_CURRENT_LIST_DIR}/port_usb_event.cpp
  DEPS lumo_port lumo_usb
  PRIVATE_DEPS lumo_user_file)
