/*
 * Gives the crypto tests reproducible random input and an independent AES-128-CBC result to
 * compare with.
 */
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

namespace quor::crypto::test {

inline std::vector<std::uint8_t> randomBytes(std::mt19937_64& rng, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// AES-128-CBC through libcrypto, no padding.
inline std::vector<std::uint8_t> opensslCbc(bool encrypt, const std::uint8_t* key, const std::uint8_t* iv,
                                            const std::uint8_t* in, std::size_t length) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // EVP_CipherUpdate may need room for up to a block beyond its input; the resize below trims the
  // spare bytes.
  std::vector<std::uint8_t> out(length + 16);
  int n1 = 0;
  int n2 = 0;
  bool ok = ctx != nullptr && EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_CipherUpdate(ctx, out.data(), &n1, in, static_cast<int>(length)) == 1 &&
            EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1;
  // Freed before the check, so the throw does not leak the context. The call accepts null, which
  // covers a failed allocation.
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw std::runtime_error("libcrypto AES-128-CBC failed");
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

}  // namespace quor::crypto::test
