# Shared build helpers: warnings, sanitizers, wxWidgets, libusb, tests.
include_guard(GLOBAL)

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# Warnings are errors only where the compiler is known (.ci/run turns this
# on): a packager's newer compiler may warn about code this one accepts, and
# that must not fail their build.
option(LUMO_WERROR "Treat compiler warnings as errors" OFF)
set(LUMO_WARNINGS -Wall -Wextra)
if(LUMO_WERROR)
  list(APPEND LUMO_WARNINGS -Werror)
endif()

# Sanitizer and fuzzer flags go to C and C++ only: the embedded resources are
# assembled, and the assembler driver warns about (and -Werror refuses) them.
set(LUMO_C_CXX "$<COMPILE_LANGUAGE:C,CXX>")
if(LUMO_SANITIZE STREQUAL "address")
  add_compile_options("$<${LUMO_C_CXX}:-fsanitize=address,undefined;-fno-omit-frame-pointer;-fno-sanitize-recover=undefined>")
  add_link_options(-fsanitize=address,undefined)
elseif(LUMO_SANITIZE STREQUAL "thread")
  add_compile_options("$<${LUMO_C_CXX}:-fsanitize=thread;-fno-omit-frame-pointer>")
  add_link_options(-fsanitize=thread)
endif()

if(LUMO_FUZZ)
  add_compile_options("$<${LUMO_C_CXX}:-fsanitize=fuzzer-no-link,address,undefined;-fno-omit-frame-pointer>")
  add_link_options(-fsanitize=address,undefined)
endif()

# wxWidgets: Debian ships no config package, so wrap FindwxWidgets' variables
# in interface targets. lumo::wxbase for everything below the window,
# lumo::wxgui for the window.
find_package(wxWidgets 3.2 REQUIRED COMPONENTS base)
add_library(lumo_wxbase INTERFACE)
target_include_directories(lumo_wxbase SYSTEM INTERFACE ${wxWidgets_INCLUDE_DIRS})
target_compile_definitions(lumo_wxbase INTERFACE ${wxWidgets_DEFINITIONS})
target_compile_options(lumo_wxbase INTERFACE ${wxWidgets_CXX_FLAGS})
target_link_libraries(lumo_wxbase INTERFACE ${wxWidgets_LIBRARIES})
add_library(lumo::wxbase ALIAS lumo_wxbase)

if(LUMO_BUILD_GUI)
  unset(wxWidgets_LIBRARIES)
  find_package(wxWidgets 3.2 REQUIRED COMPONENTS core base xrc xml html adv)
  add_library(lumo_wxgui INTERFACE)
  target_include_directories(lumo_wxgui SYSTEM INTERFACE ${wxWidgets_INCLUDE_DIRS})
  target_compile_definitions(lumo_wxgui INTERFACE ${wxWidgets_DEFINITIONS})
  target_compile_options(lumo_wxgui INTERFACE ${wxWidgets_CXX_FLAGS})
  target_link_libraries(lumo_wxgui INTERFACE ${wxWidgets_LIBRARIES})
  add_library(lumo::wxgui ALIAS lumo_wxgui)
endif()

# The tool's version, from project(... VERSION ...): "lumo_version.h".
configure_file(${PROJECT_SOURCE_DIR}/cmake/lumo_version.h.in
  ${PROJECT_BINARY_DIR}/generated/lumo_version.h @ONLY)
add_library(lumo_version INTERFACE)
target_include_directories(lumo_version INTERFACE ${PROJECT_BINARY_DIR}/generated)

# Linux only: libusb (the driver backend), GIO (keep-awake), umockdev (tests).
if(NOT WIN32)
  pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)
  pkg_check_modules(UMOCKDEV IMPORTED_TARGET umockdev-1.0)
  pkg_check_modules(GIO IMPORTED_TARGET gio-2.0)
endif()
# JSON lines of the terminal program (--json); header-only.
find_package(nlohmann_json 3.2 REQUIRED)

# lumo_library(NAME SOURCES... [DEPS ...] [PRIVATE_DEPS ...] [HEADERS ...]) —
# one static library per subsystem folder, includes rooted at src/ so headers
# are named "protocol/bit_buffer.h". A header belongs to the library with a
# source of the same name beside it (also one per platform: x_linux.cpp,
# x_win32.cpp), else to the one library of its folder; HEADERS names the
# header-only ones of a folder that holds several libraries.
function(lumo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS;HEADERS" ${ARGN})
  lumo_static_library(${name} SOURCES ${ARG_SOURCES} INCLUDE_DIRS ${PROJECT_SOURCE_DIR}/src
    DEPS ${ARG_DEPS} PRIVATE_DEPS ${ARG_PRIVATE_DEPS})
  # Every library is linked on its own by the check in tests/link.
  set_property(GLOBAL APPEND PROPERTY LUMO_LIBRARIES ${name})
  lumo_claim_headers(${name} ${ARG_HEADERS})
endfunction()

# lumo_static_library(NAME SOURCES... INCLUDE_DIRS... [DEPS ...] [PRIVATE_DEPS ...])
# What lumo_library and lumo_test_support_library share: a static library
# built with the project's warnings, its includes rooted at INCLUDE_DIRS,
# DEPS linked for its users too, PRIVATE_DEPS for itself only.
function(lumo_static_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;INCLUDE_DIRS;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${ARG_INCLUDE_DIRS})
  target_compile_options(${name} PRIVATE ${LUMO_WARNINGS})
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
  if(ARG_PRIVATE_DEPS)
    target_link_libraries(${name} PRIVATE ${ARG_PRIVATE_DEPS})
  endif()
endfunction()

# lumo_header_library(NAME HEADERS... [DEPS ...]) — headers only (an
# interface library); its users link it like any library, and the include
# check in tests/link knows whose headers they are.
function(lumo_header_library name)
  cmake_parse_arguments(ARG "" "" "HEADERS;DEPS" ${ARGN})
  add_library(${name} INTERFACE)
  target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
  if(ARG_DEPS)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  lumo_claim_headers(${name} ${ARG_HEADERS})
endfunction()

# Records headers of the current folder as `target`'s (LUMO_HEADERS).
function(lumo_claim_headers target)
  foreach(header IN LISTS ARGN)
    get_filename_component(path "${header}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    if(NOT EXISTS "${path}")
      message(FATAL_ERROR "${target}: no such header: ${header}")
    endif()
    set_property(TARGET ${target} APPEND PROPERTY LUMO_HEADERS "${path}")
  endforeach()
endfunction()

if(LUMO_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# lumo_test_support_library(NAME SOURCES... [DEPS ...] [PRIVATE_DEPS ...])
# A static library of test support (mains, fakes, recorders, rigs): never
# linked by production code, includes rooted at tests/ and src/ so they are
# named "support/pump.h" and "usb/result.h".
function(lumo_test_support_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  lumo_static_library(${name} SOURCES ${ARG_SOURCES}
    INCLUDE_DIRS ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src
    DEPS ${ARG_DEPS} PRIVATE_DEPS ${ARG_PRIVATE_DEPS})
endfunction()

# lumo_label_transport(TARGET) marks every test of a lumo_test binary with
# the CTest label "transport" (the threaded transport tests that
# `make test-tsan` runs under ThreadSanitizer). gtest_discover_tests leaves
# the discovered names in <target>_TESTS when CTest reads the directory; the
# script written here runs right after it.
function(lumo_label_transport target)
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake")
  file(WRITE "${script}"
    "if(DEFINED ${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS transport)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()

# lumo_umockdev_test(TEST)
# A test that runs a program under umockdev's preload (the test itself, or a
# program it starts on a virtual USB bus): in an AddressSanitizer build the
# preload comes before the ASan runtime in the library list, which ASan
# refuses unless told; leaks are not looked for in umockdev's own threads.
# Under ThreadSanitizer the uninstrumented libraries umockdev brings are
# left unchecked (tests/usb/libusb/tsan.supp says why).
function(lumo_umockdev_test test)
  if(LUMO_SANITIZE STREQUAL "address")
    set_tests_properties(${test} PROPERTIES
      ENVIRONMENT "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0")
  elseif(LUMO_SANITIZE STREQUAL "thread")
    set_tests_properties(${test} PROPERTIES ENVIRONMENT
      "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 suppressions=${PROJECT_SOURCE_DIR}/tests/usb/libusb/tsan.supp")
  endif()
endfunction()

# lumo_test(NAME SOURCES... LIBS... [GUI] [MAIN console|gui|none] [TIMEOUT s])
# One test binary; each gtest case becomes one CTest test (discovered before
# the test runs, so GUI binaries are never started at build time). Cross-built
# for Windows, each binary is one CTest test: every process under Wine costs
# a start of its own.
function(lumo_test name)
  cmake_parse_arguments(ARG "GUI;NO_DISCOVER" "MAIN;TIMEOUT" "SOURCES;LIBS;WRAPPER" ${ARGN})
  if(NOT ARG_MAIN)
    set(ARG_MAIN console)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${LUMO_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest)
  if(ARG_MAIN STREQUAL "console")
    target_link_libraries(${name} PRIVATE lumo_test_main_console)
  elseif(ARG_MAIN STREQUAL "gui")
    target_link_libraries(${name} PRIVATE lumo_test_main_gui)
  endif()
  # The programs a test starts keep their history of updates in the build
  # tree, not in the tester's home.
  set(lumo_test_state ${PROJECT_BINARY_DIR}/test-state)
  set(launcher ${ARG_WRAPPER})
  if(WIN32)
    # The whole run is under xvfb-run already (make test-windows).
    set(launcher "")
    set(ARG_NO_DISCOVER ON)
  elseif(ARG_GUI)
    set(launcher ${PROJECT_SOURCE_DIR}/tests/support/run-under-xvfb.sh)
  endif()
  if(ARG_NO_DISCOVER OR ARG_GUI OR ARG_WRAPPER)
    if(launcher)
      add_test(NAME ${name} COMMAND ${launcher} $<TARGET_FILE:${name}>)
    else()
      # Named by its target, the test runs through the cross-compiling
      # emulator (Wine) when there is one.
      add_test(NAME ${name} COMMAND ${name})
    endif()
    set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} SKIP_RETURN_CODE 77
      ENVIRONMENT_MODIFICATION "XDG_STATE_HOME=set:${lumo_test_state}")
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
      PROPERTIES TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT_MODIFICATION "XDG_STATE_HOME=set:${lumo_test_state}")
  endif()
endfunction()
