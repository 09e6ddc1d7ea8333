# Copy onto a drive of the mount manager against a plain FUSE passthrough and a plain folder.
if(TARGET quor_mount)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(BENCH_FUSE3 REQUIRED IMPORTED_TARGET fuse3)
  add_executable(bench_mount ${CMAKE_CURRENT_LIST_DIR}/mount_copy.cpp)
  target_link_libraries(bench_mount PRIVATE quor_mount PkgConfig::BENCH_FUSE3)
endif()
