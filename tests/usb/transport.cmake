# Tests of the USB transport above the driver layer.
include(${CMAKE_CURRENT_LIST_DIR}/transport_labels.cmake)

# A scripted driver: devices as tables, completions when the test says.
add_library(lumo_test_fake_driver STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_driver.cpp)
target_include_directories(lumo_test_fake_driver PUBLIC ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
target_compile_options(lumo_test_fake_driver PRIVATE ${LUMO_WARNINGS})
target_link_libraries(lumo_test_fake_driver PUBLIC lumo_usb_driver)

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
