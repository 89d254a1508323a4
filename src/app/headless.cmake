# The command line (shared by the window and the terminal program) and the
# terminal program: a console application around the same engine.

lumo_library(lumo_command_line
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/command_line.cpp
  DEPS lumo_emulator)

# The OS image a run installs: embedded, or a checked file (--image).
lumo_library(lumo_program_image
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/os_image_file.cpp
    ${CMAKE_CURRENT_LIST_DIR}/version_text.cpp
  DEPS lumo_os_image
  PRIVATE_DEPS lumo_version lumo_embedded_image)

# The USB driver the command line chooses: emulated or the platform's.
if(WIN32)
  set(lumo_system_driver ${CMAKE_CURRENT_LIST_DIR}/system_driver_win32.cpp)
  set(lumo_system_backend lumo_usb_driver_win32)
else()
  set(lumo_system_driver ${CMAKE_CURRENT_LIST_DIR}/system_driver_linux.cpp)
  set(lumo_system_backend lumo_usb_driver_libusb)
endif()
lumo_library(lumo_driver_setup
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/driver_setup.cpp ${lumo_system_driver}
  DEPS lumo_command_line
  PRIVATE_DEPS lumo_usb_driver lumo_usb_driver_emulated lumo_emulator ${lumo_system_backend})

# What the terminal shows: texts and a bar, or JSON lines (--json).
lumo_library(lumo_headless_progress
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/run_report.cpp
    ${CMAKE_CURRENT_LIST_DIR}/run_advice.cpp
    ${CMAKE_CURRENT_LIST_DIR}/headless_progress.cpp
    ${CMAKE_CURRENT_LIST_DIR}/json_progress.cpp
  DEPS lumo_progress nlohmann_json::nlohmann_json
  PRIVATE_DEPS lumo_engine)

# The history of update attempts (the window's and the terminal's): its file
# operations and the image's SHA-256 are the platform's.
if(WIN32)
  lumo_library(lumo_update_history
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/update_history.cpp
      ${CMAKE_CURRENT_LIST_DIR}/history_file_win32.cpp
      ${CMAKE_CURRENT_LIST_DIR}/image_digest_win32.cpp
    DEPS lumo_progress nlohmann_json::nlohmann_json
    PRIVATE_DEPS lumo::wxbase lumo_os_image bcrypt)
else()
  lumo_library(lumo_update_history
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/update_history.cpp
      ${CMAKE_CURRENT_LIST_DIR}/history_file_posix.cpp
      ${CMAKE_CURRENT_LIST_DIR}/image_digest_linux.cpp
    DEPS lumo_progress nlohmann_json::nlohmann_json
    PRIVATE_DEPS lumo::wxbase lumo_os_image PkgConfig::GIO)
endif()

# The terminal program: a console application, no display needed.
if(WIN32)
  set(lumo_stop_signals ${CMAKE_CURRENT_LIST_DIR}/stop_signals_win32.cpp)
else()
  set(lumo_stop_signals ${CMAKE_CURRENT_LIST_DIR}/stop_signals_unix.cpp)
endif()
lumo_library(lumo_headless
  SOURCES
    ${lumo_stop_signals}
    ${CMAKE_CURRENT_LIST_DIR}/device_list.cpp
    ${CMAKE_CURRENT_LIST_DIR}/headless_session.cpp
    ${CMAKE_CURRENT_LIST_DIR}/headless_app.cpp
  DEPS lumo_command_line lumo_driver_setup lumo_headless_progress lumo_usb lumo::wxbase lumo_update_history
  PRIVATE_DEPS lumo_engine lumo_port_usb lumo_update_stack lumo_keep_awake)

# The program dispatches the terminal run before the toolkit starts.
if(TARGET lumo-update)
  target_link_libraries(lumo-update PRIVATE lumo_headless lumo_command_line lumo_program_image)
endif()

# The support commands: --doctor, --history, --report FILE. The host's facts
# (and the bus survey) and the sleep-lock probe are the platform's.
if(WIN32)
  set(lumo_support_platform
    ${CMAKE_CURRENT_LIST_DIR}/host_facts_win32.cpp ${CMAKE_CURRENT_LIST_DIR}/sleep_lock_probe_win32.cpp)
  set(lumo_support_platform_deps "")
else()
  set(lumo_support_platform
    ${CMAKE_CURRENT_LIST_DIR}/host_facts_linux.cpp ${CMAKE_CURRENT_LIST_DIR}/sleep_lock_probe_linux.cpp)
  set(lumo_support_platform_deps lumo_usb_driver_libusb PkgConfig::GIO)
endif()
lumo_library(lumo_support
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/doctor.cpp
    ${CMAKE_CURRENT_LIST_DIR}/support_report.cpp
    ${CMAKE_CURRENT_LIST_DIR}/support_main.cpp
    ${lumo_support_platform}
  DEPS lumo_command_line lumo_update_history lumo_usb_driver
  PRIVATE_DEPS lumo_headless lumo_driver_setup lumo_program_image lumo_os_image lumo_version lumo_usb lumo_user_file
    nlohmann_json::nlohmann_json lumo::wxbase ${lumo_support_platform_deps})

if(TARGET lumo-update)
  target_link_libraries(lumo-update PRIVATE lumo_support)
endif()
