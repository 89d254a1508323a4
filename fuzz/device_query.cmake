# The transport's identity query over a driver whose answers come from the
# input.
lumo_fuzzer(fuzz_device_query
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_device_query.cpp
  LIBS lumo_usb)
