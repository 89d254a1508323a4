# Bulk OUT transfers, bulk IN reads and control transfers into the emulated
# instrument, in OS mode and in update mode.
lumo_fuzzer(fuzz_emulator_frames
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_emulator_frames.cpp
  LIBS lumo_emulator_inspect)
