# The USB transport above the driver layer: results, device information and
# query, the manager with its port I/O, streams, factory and events.
lumo_library(lumo_usb
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/result.cpp
    ${CMAKE_CURRENT_LIST_DIR}/device_info.cpp
    ${CMAKE_CURRENT_LIST_DIR}/device_query.cpp
    ${CMAKE_CURRENT_LIST_DIR}/query_retry.cpp
    ${CMAKE_CURRENT_LIST_DIR}/device_driver_list.cpp
    ${CMAKE_CURRENT_LIST_DIR}/write_sequence.cpp
    ${CMAKE_CURRENT_LIST_DIR}/clock.cpp
    ${CMAKE_CURRENT_LIST_DIR}/usb_man.cpp
    ${CMAKE_CURRENT_LIST_DIR}/port_io.cpp
    ${CMAKE_CURRENT_LIST_DIR}/event_handler_ex.cpp
    ${CMAKE_CURRENT_LIST_DIR}/block_pool.cpp
    ${CMAKE_CURRENT_LIST_DIR}/usb_event.cpp
    ${CMAKE_CURRENT_LIST_DIR}/stream_duplex.cpp
    ${CMAKE_CURRENT_LIST_DIR}/factory.cpp
  DEPS lumo_usb_driver lumo::wxbase
  PRIVATE_DEPS Threads::Threads)
