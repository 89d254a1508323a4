# Tests of the USB transport above the driver layer.
include(${CMAKE_CURRENT_LIST_DIR}/transport_labels.cmake)

# Values and records: no threads.
lumo_test(usb_values_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/result_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/device_info_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/device_query_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/usb_event_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/block_pool_test.cpp
  LIBS lumo_usb lumo_test_fake_driver)
lumo_label_transport(usb_values_tests)

# The manager, streams and factory with their real threads.
lumo_test(usb_transport_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/usb_man_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/stream_factory_test.cpp
  LIBS lumo_usb lumo_test_fake_driver)
lumo_label_transport(usb_transport_tests)
