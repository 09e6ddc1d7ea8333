# Headers from outside: every header operation on a block the fuzzer controls, sealed or not, with
# a key block whose verifier and wrapped area it can make match a PIN of its choice.
add_executable(fuzz_volume_header ${CMAKE_CURRENT_LIST_DIR}/volume_header.cpp)
target_link_libraries(fuzz_volume_header PRIVATE quor_volume)
target_link_options(fuzz_volume_header PRIVATE -fsanitize=fuzzer)
