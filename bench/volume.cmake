# The worst-case PIN search (the match is the last of 3^10 candidates) against OpenSSL computing
# the same 59049 MD5 digests.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
add_executable(bench_volume_pin_search ${CMAKE_CURRENT_LIST_DIR}/volume_pin_search.cpp)
target_link_libraries(bench_volume_pin_search PRIVATE quor_volume OpenSSL::Crypto)
