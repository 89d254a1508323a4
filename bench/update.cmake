# The whole stack against the emulated instrument at full speed.
lumo_bench(update_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_bench.cpp
  LIBS lumo_update_stack lumo_engine lumo_port_usb lumo_usb lumo_usb_driver_emulated lumo_emulator_inspect lumo_image_builder)
