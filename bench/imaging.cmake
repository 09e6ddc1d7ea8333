# Formatter and image builder against the system's own tools on the same sizes and files.
add_executable(bench_imaging_fat ${CMAKE_CURRENT_LIST_DIR}/imaging_fat.cpp)
target_link_libraries(bench_imaging_fat PRIVATE quor_imaging)
target_include_directories(bench_imaging_fat PRIVATE ${CMAKE_CURRENT_LIST_DIR})

add_executable(bench_imaging_iso ${CMAKE_CURRENT_LIST_DIR}/imaging_iso.cpp)
target_link_libraries(bench_imaging_iso PRIVATE quor_imaging)
target_include_directories(bench_imaging_iso PRIVATE ${CMAKE_CURRENT_LIST_DIR})
