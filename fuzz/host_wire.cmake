# The driver host's message parser: reassembly of fragments and the decoders of answers,
# directory listings and drive descriptions, fed with arbitrary datagrams.
if(TARGET quor_wire)
  add_executable(fuzz_host_wire ${CMAKE_CURRENT_LIST_DIR}/host_wire.cpp)
  target_link_libraries(fuzz_host_wire PRIVATE quor_wire quor_mount_record)
  target_link_options(fuzz_host_wire PRIVATE -fsanitize=fuzzer)
endif()
