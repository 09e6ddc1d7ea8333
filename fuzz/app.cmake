# Command lines from outside: arguments, lines forwarded to the first instance, autorun open lines.
add_executable(fuzz_app_command_line ${CMAKE_CURRENT_LIST_DIR}/app_command_line.cpp)
target_link_libraries(fuzz_app_command_line PRIVATE quor_app)
target_link_options(fuzz_app_command_line PRIVATE -fsanitize=fuzzer)
