# The start-up image check on arbitrary bytes.
lumo_fuzzer(fuzz_os_image SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_os_image.cpp LIBS lumo_os_image)

# Small valid images as a seed corpus (fuzz/corpus/fuzz_os_image in the build
# tree): with them the fuzzer starts inside the section checks.
set(lumo_os_image_corpus ${CMAKE_CURRENT_BINARY_DIR}/corpus/fuzz_os_image)
set(lumo_os_image_seeds)
foreach(seed
    "1;1000;16;16;112"
    "1;900;0;8;113"
    "2;2700;8;8;30"
    "4;4200;0;0;7")
  list(GET seed 0 bins)
  list(GET seed 1 size)
  list(GET seed 2 sra0)
  list(GET seed 3 sra1)
  list(GET seed 4 version)
  set(out ${lumo_os_image_corpus}/seed-${bins}-${size}-${version}.bin)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${lumo_os_image_corpus}
    COMMAND lumo-image build --bin-files ${bins} --size ${size} --sra0-size ${sra0} --sra1-size ${sra1}
            --version ${version} -o ${out}
    DEPENDS lumo-image
    VERBATIM)
  list(APPEND lumo_os_image_seeds ${out})
endforeach()
add_custom_target(fuzz_os_image_corpus ALL DEPENDS ${lumo_os_image_seeds})
