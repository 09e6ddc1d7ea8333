# Round trip of a device control request through the driver host against a bare SEQPACKET echo.
if(TARGET quor_hostcore AND TARGET quor_platform)
  add_executable(bench_host ${CMAKE_CURRENT_LIST_DIR}/host_roundtrip.cpp)
  target_link_libraries(bench_host PRIVATE quor_hostcore quor_platform)
  if(TARGET quor_driver)
    target_link_libraries(bench_host PRIVATE quor_driver)
    target_compile_definitions(bench_host PRIVATE QUOR_BENCH_WITH_DRIVER=1)
  endif()
endif()
