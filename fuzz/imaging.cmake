# Readers of outside data in the imaging module: the ISO marker and the autorun file.
foreach(target imaging_isomarker imaging_autorun)
  add_executable(fuzz_${target} ${CMAKE_CURRENT_LIST_DIR}/${target}.cpp)
  target_link_libraries(fuzz_${target} PRIVATE quor_imaging)
  target_link_options(fuzz_${target} PRIVATE -fsanitize=fuzzer)
endforeach()
