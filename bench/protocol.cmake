lumo_bench(protocol_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/protocol_bench.cpp
  LIBS lumo_port)
