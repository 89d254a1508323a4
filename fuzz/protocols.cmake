# Every (protocol, id) of IT, Ctrl and UI through the real handler bases and
# the UI client.
lumo_fuzzer(fuzz_protocol_messages
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_protocol_messages.cpp
  LIBS lumo_protocol_it lumo_protocol_ctrl lumo_protocol_ui lumo_port)
