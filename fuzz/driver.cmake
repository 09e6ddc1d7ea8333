# Random request codes, lengths and buffers fed to the storage driver's dispatcher in-process,
# secure requests in real and malformed envelopes, and corrupted container files.
add_executable(fuzz_driver_dispatch ${CMAKE_CURRENT_LIST_DIR}/driver_dispatch.cpp)
target_link_libraries(fuzz_driver_dispatch PRIVATE quor_driver)
target_link_options(fuzz_driver_dispatch PRIVATE -fsanitize=fuzzer)

# Envelopes as they arrive from programs, and payloads wrapped and unwrapped again.
add_executable(fuzz_driver_envelope ${CMAKE_CURRENT_LIST_DIR}/driver_envelope.cpp)
target_link_libraries(fuzz_driver_envelope PRIVATE quor_envelope)
target_link_options(fuzz_driver_envelope PRIVATE -fsanitize=fuzzer)
