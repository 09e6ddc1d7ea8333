# The FAT engine on a volume the fuzzer controls: boot sector, FAT, folders and files.
add_executable(fuzz_fatfs_volume ${CMAKE_CURRENT_LIST_DIR}/fatfs_volume.cpp)
target_link_libraries(fuzz_fatfs_volume PRIVATE quor_fatfs)
target_link_options(fuzz_fatfs_volume PRIVATE -fsanitize=fuzzer)
