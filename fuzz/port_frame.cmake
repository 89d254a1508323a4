lumo_fuzzer(fuzz_receive_frame
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_receive_frame.cpp
  LIBS lumo_port)
