# The command line (shared by the window and the headless run) and the update
# from the terminal: a console application around the same engine.

lumo_library(lumo_command_line
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/command_line.cpp
  DEPS lumo_emulator)

lumo_library(lumo_headless_progress
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/headless_progress.cpp
  DEPS lumo_progress)
