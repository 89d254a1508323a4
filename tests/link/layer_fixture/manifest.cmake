# Three libraries for the include check's own tests (tests/link), in the form
# lumo_write_layer_manifest writes: fixture_low at the bottom, fixture_mid
# (header only) over it, fixture_high on top. CASE changes one thing:
#   allowed          as designed; every include within the dependencies
#   upward           fixture_low gets a source that includes fixture_high's header
#   header_only      fixture_high links fixture_low but not the header-only
#                    fixture_mid whose header it includes
#   header_includes  fixture_mid declares no dependency: its header's own
#                    include of fixture_low is checked too
#   unowned          fixture_high gets a source that includes a header no
#                    library owns
set(root "${CMAKE_CURRENT_LIST_DIR}/src")
set(LUMO_LAYER_ROOTS "${root}")
set(LUMO_LAYER_LIBRARIES fixture_low fixture_mid fixture_high)

set(LUMO_LAYER_fixture_low_DIR "${root}/low")
set(LUMO_LAYER_fixture_low_SOURCES "${root}/low/low.cpp")
set(LUMO_LAYER_fixture_low_HEADERS "")
set(LUMO_LAYER_fixture_low_DEPS "")

set(LUMO_LAYER_fixture_mid_DIR "${root}/mid")
set(LUMO_LAYER_fixture_mid_SOURCES "")
set(LUMO_LAYER_fixture_mid_HEADERS "${root}/mid/mid.h")
set(LUMO_LAYER_fixture_mid_DEPS fixture_low)

set(LUMO_LAYER_fixture_high_DIR "${root}/high")
set(LUMO_LAYER_fixture_high_SOURCES "${root}/high/high.cpp")
set(LUMO_LAYER_fixture_high_HEADERS "")
set(LUMO_LAYER_fixture_high_DEPS fixture_mid)

if(CASE STREQUAL "upward")
  list(APPEND LUMO_LAYER_fixture_low_SOURCES "${root}/low/low_up.cpp")
elseif(CASE STREQUAL "header_only")
  set(LUMO_LAYER_fixture_high_DEPS fixture_low)
elseif(CASE STREQUAL "header_includes")
  set(LUMO_LAYER_fixture_mid_DEPS "")
elseif(CASE STREQUAL "unowned")
  list(APPEND LUMO_LAYER_fixture_high_SOURCES "${root}/high/high_loose.cpp")
elseif(NOT CASE STREQUAL "allowed")
  message(FATAL_ERROR "layer fixture: unknown CASE '${CASE}'")
endif()
