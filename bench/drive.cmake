# A copy onto the drive of an opened storage (the real driver, the mount manager, FAT on the
# disk's export) against the same copy into a plain folder, and the time a disk takes to close.
if(TARGET quor_driver AND TARGET quor_mount AND TARGET quor_driver_test_support)
  add_executable(bench_drive ${CMAKE_CURRENT_LIST_DIR}/drive_copy.cpp)
  target_link_libraries(bench_drive PRIVATE quor_driver quor_mount quor_driver_test_support)
endif()
