# Big-integer arithmetic on arbitrary operands, checked against GMP (test-only oracle).
add_executable(fuzz_crypto_bigint crypto_bigint.cpp)
target_link_libraries(fuzz_crypto_bigint PRIVATE quor_crypto gmp)
target_link_options(fuzz_crypto_bigint PRIVATE -fsanitize=fuzzer)
