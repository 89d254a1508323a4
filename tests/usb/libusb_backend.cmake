# The libusb backend's tests live in tests/usb/driver/libusb/; this adds them
# when the driver tests' folder does not.
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/driver/libusb/CMakeLists.txt AND NOT TARGET lumo_libusb_unit_test)
  add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/driver/libusb ${CMAKE_CURRENT_BINARY_DIR}/driver/libusb)
endif()
