# Readers of outside data in the client library: the user data list of a probed header.
add_executable(fuzz_client_userdata ${CMAKE_CURRENT_LIST_DIR}/client_userdata.cpp)
target_link_libraries(fuzz_client_userdata PRIVATE quor_client)
target_link_options(fuzz_client_userdata PRIVATE -fsanitize=fuzzer)
