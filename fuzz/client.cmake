# Readers of outside data in the client library: the user data list of a probed header, and
# registry strings as other programs may have stored them.
foreach(target client_userdata client_registry)
  add_executable(fuzz_${target} ${CMAKE_CURRENT_LIST_DIR}/${target}.cpp)
  target_link_libraries(fuzz_${target} PRIVATE quor_client)
  target_link_options(fuzz_${target} PRIVATE -fsanitize=fuzzer)
endforeach()
