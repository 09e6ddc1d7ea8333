# Benchmarks of the cryptographic core against OpenSSL and GMP measured in the same run.
# Sources include their shared helper as "crypto/bench_util.h", found next to them in bench/.
find_package(OpenSSL REQUIRED)

add_executable(bench_crypto_sector crypto_sector.cpp)
target_link_libraries(bench_crypto_sector PRIVATE quor_crypto OpenSSL::Crypto)

add_executable(bench_crypto_expmod crypto_expmod.cpp)
target_link_libraries(bench_crypto_expmod PRIVATE quor_crypto gmp)

add_executable(bench_crypto_md5 crypto_md5.cpp)
target_link_libraries(bench_crypto_md5 PRIVATE quor_crypto OpenSSL::Crypto)
