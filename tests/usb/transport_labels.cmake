# Marks every test of a lumo_test binary with the CTest label "transport"
# (the threaded transport tests that `make test-tsan` runs under
# ThreadSanitizer). gtest_discover_tests leaves the discovered names in
# <target>_TESTS when CTest reads the directory; this runs right after it.
include_guard(GLOBAL)

function(lumo_label_transport target)
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake")
  file(WRITE "${script}"
    "if(DEFINED ${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS transport)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()
