# Tests of the USB port: over a scripted driver, and over the emulated
# instrument with the transport's real threads.
include(${PROJECT_SOURCE_DIR}/tests/usb/transport_labels.cmake)

lumo_test(port_usb_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/port_usb_test.cpp
  LIBS lumo_port_usb lumo_test_fake_driver lumo_test_port)
lumo_label_transport(port_usb_tests)

lumo_test(port_usb_emulated_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/port_usb_emulated_test.cpp
  LIBS lumo_port_usb lumo_usb_driver_emulated lumo_emulator_inspect lumo_test_port
  TIMEOUT 180)
lumo_label_transport(port_usb_emulated_tests)
