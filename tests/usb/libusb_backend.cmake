# The libusb driver backend (sources in libusb/): path and udev-rule checks,
# and the backend against the emulated instrument served as a USB device by
# umockdev. Those need umockdev (library and wrapper); without its preload the
# test binary reports "skipped" (77).
if(NOT TARGET lumo_usb_driver_libusb)
  return() # a platform without the libusb backend
endif()
set(LUMO_LIBUSB_TESTS ${CMAKE_CURRENT_LIST_DIR}/libusb)

add_executable(lumo_libusb_unit_test
  ${LUMO_LIBUSB_TESTS}/device_path_test.cpp ${LUMO_LIBUSB_TESTS}/udev_rule_test.cpp
  ${LUMO_LIBUSB_TESTS}/node_holder_test.cpp)
target_compile_options(lumo_libusb_unit_test PRIVATE ${LUMO_WARNINGS})
target_include_directories(lumo_libusb_unit_test PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(lumo_libusb_unit_test PRIVATE
  LUMO_UDEV_RULE="${PROJECT_SOURCE_DIR}/packaging/70-lumo-q7l.rules"
  LUMO_UDEV_BENCH_RULE="${PROJECT_SOURCE_DIR}/packaging/71-lumo-q7l-plugdev.rules")
target_link_libraries(lumo_libusb_unit_test PRIVATE lumo_usb_driver_libusb GTest::gtest GTest::gtest_main ${CMAKE_DL_LIBS})
gtest_discover_tests(lumo_libusb_unit_test PROPERTIES LABELS transport TIMEOUT 60)

if(TARGET PkgConfig::UMOCKDEV)
  # The umockdev adapter: src/emulator/umockdev (lumo_emulator_umockdev).
  find_program(LUMO_UMOCKDEV_WRAPPER umockdev-wrapper)
  if(LUMO_UMOCKDEV_WRAPPER)
    set(wrapper WRAPPER ${LUMO_UMOCKDEV_WRAPPER})
  else()
    message(STATUS "umockdev-wrapper not found: the libusb backend tests will report skipped")
    set(wrapper NO_DISCOVER)
  endif()
  lumo_test(lumo_libusb_backend_test
    SOURCES
      ${LUMO_LIBUSB_TESTS}/libusb_backend_test.cpp
      ${LUMO_LIBUSB_TESTS}/libusb_transport_test.cpp
      ${LUMO_LIBUSB_TESTS}/libusb_test_main.cpp
    LIBS lumo_usb_driver_libusb lumo_emulator_umockdev lumo_emulator_inspect lumo_port_usb lumo::wxbase
      lumo_test_main_console lumo_test_logind
    MAIN none
    TIMEOUT 120
    ${wrapper})
  set_tests_properties(lumo_libusb_backend_test PROPERTIES LABELS transport)
  if(LUMO_SANITIZE STREQUAL "address")
    # umockdev's preload comes before the ASan runtime in the library list.
    set_tests_properties(lumo_libusb_backend_test PROPERTIES
      ENVIRONMENT "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0")
  elseif(LUMO_SANITIZE STREQUAL "thread")
    set_tests_properties(lumo_libusb_backend_test PROPERTIES
      ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 suppressions=${LUMO_LIBUSB_TESTS}/tsan.supp")
  endif()
else()
  message(STATUS "umockdev-1.0 not found: the libusb backend tests against the emulated instrument are not built")
endif()

# The backend's sleep watch against a logind mock (no umockdev needed).
if(TARGET lumo_test_logind)
  lumo_test(lumo_sleep_watch_test
    SOURCES ${LUMO_LIBUSB_TESTS}/logind_sleep_watch_test.cpp
    LIBS lumo_usb_driver_libusb lumo_test_logind
    TIMEOUT 60)
endif()
