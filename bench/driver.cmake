# The storage driver behind the host's socket (the host runs inside the benchmark process):
# 4 KiB disk I/O against pread/pwrite of the container, and a worst-case open by PIN against the
# header operation alone.
if(TARGET quor_driver AND TARGET quor_hostcore AND TARGET quor_platform)
  foreach(name driver_io driver_open_pin)
    add_executable(bench_${name} ${CMAKE_CURRENT_LIST_DIR}/${name}.cpp)
    target_link_libraries(bench_${name} PRIVATE quor_driver quor_hostcore quor_platform quor_envelope)
  endforeach()
endif()
