# A drive of an opened storage (real host, quorctl) against gocryptfs and a plain folder: large
# file written with fsync and read back cold, and a tree of small files.
if(TARGET quorctl AND TARGET quorvane)
  add_executable(bench_drive_fs ${CMAKE_CURRENT_LIST_DIR}/drive_fs.cpp)
  target_compile_definitions(bench_drive_fs PRIVATE
    QUORVANE_PATH="$<TARGET_FILE:quorvane>" QUORCTL_PATH="$<TARGET_FILE:quorctl>")
  add_dependencies(bench_drive_fs quorvane quorctl)
endif()
