# Burning an image to a libburn pseudo drive against cp + sync of the same image.
add_executable(bench_burning_write ${CMAKE_CURRENT_LIST_DIR}/burning_write.cpp)
target_link_libraries(bench_burning_write PRIVATE quor_burning)
target_include_directories(bench_burning_write PRIVATE ${CMAKE_CURRENT_LIST_DIR})
