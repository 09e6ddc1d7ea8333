# Creating a volume-file storage with quorctl against a real driver host, against dd writing the
# same amount of pseudo-random bytes with fdatasync.
if(TARGET quorctl AND TARGET quorvane)
  add_executable(bench_quorctl_create ${CMAKE_CURRENT_LIST_DIR}/quorctl_create.cpp)
  target_compile_definitions(bench_quorctl_create PRIVATE
    QUORVANE_PATH="$<TARGET_FILE:quorvane>" QUORCTL_PATH="$<TARGET_FILE:quorctl>")
  find_package(Threads REQUIRED)
  target_link_libraries(bench_quorctl_create PRIVATE Threads::Threads)
  add_dependencies(bench_quorctl_create quorvane quorctl)
endif()
