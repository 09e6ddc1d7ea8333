// Reads a header that quor_volume wrote using only OpenSSL and the format as docs/FORMAT.md
// describes it: its own unscrambler with the published constants, OpenSSL MD5 for the digest and
// the key derivation, OpenSSL AES-128-CBC for the key block and for a sector that the crypto
// module's sector cipher encrypted.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/aes.h"
#include "crypto/sector_cipher.h"
#include "driver/volume/header_ops.h"
#include "volume_test_support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The published scrambler constants, written out here rather than taken from the library.
constexpr std::uint8_t kM1 = 0x3B, kM2 = 0xA7, kM3 = 0x83, kC = 0x4B;

void documentedPass(std::uint8_t* x, const std::uint8_t* y) {
  for (int i = 0; i < 2048; ++i) {
    const int prev = (i + 2047) % 2048;
    const int next = (i + 1) % 2048;
    const unsigned v = kM1 * y[prev] + kM2 * y[next] + kM3 * y[i] + kC;
    x[i] ^= static_cast<std::uint8_t>(v % 256);
  }
}

void documentedUnscramble(std::uint8_t* block) {
  std::uint8_t* a = block;
  std::uint8_t* b = block + 2048;
  documentedPass(b, a);
  for (int k = 0; k < 50; ++k) {
    documentedPass(a, b);
    documentedPass(b, a);
  }
}

Bytes opensslMd5(const Bytes& data) {
  Bytes out(16);
  unsigned len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr), 1);
  return out;
}

Bytes opensslCbcDecrypt(const std::uint8_t* key, const std::uint8_t* iv, const std::uint8_t* in, std::size_t length) {
  Bytes out(length + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n1 = 0, n2 = 0;
  EXPECT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv), 1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EXPECT_EQ(EVP_DecryptUpdate(ctx, out.data(), &n1, in, static_cast<int>(length)), 1);
  EXPECT_EQ(EVP_DecryptFinal_ex(ctx, out.data() + n1, &n2), 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The test vector of the format document: byte i of the block is i mod 256.
TEST(IndependentReading, ScramblerMatchesTheDocumentedTransformAndVector) {
  Bytes documented(4096);
  for (std::size_t i = 0; i < documented.size(); ++i) documented[i] = static_cast<std::uint8_t>(i);
  std::array<std::uint8_t, 4096> library;
  std::copy(documented.begin(), documented.end(), library.begin());
  documentedUnscramble(documented.data());
  quor::volume::scrambleHeader(library);
  EXPECT_TRUE(std::equal(library.begin(), library.end(), documented.begin()));
  EXPECT_EQ(Bytes(documented.begin(), documented.begin() + 8), (Bytes{0xd7, 0xd5, 0xd3, 0x0d, 0xdf, 0x9d, 0x43, 0x55}));
  EXPECT_EQ(Bytes(documented.begin() + 2048, documented.begin() + 2056),
            (Bytes{0xc8, 0x15, 0x6a, 0xff, 0xfc, 0x69, 0xfe, 0x33}));
  EXPECT_EQ(Bytes(documented.end() - 8, documented.end()), (Bytes{0x40, 0x2d, 0x82, 0x17, 0x34, 0x81, 0x56, 0xcb}));
}

TEST(IndependentReading, OpenSslRecoversTheVolumeKeyAndDecryptsASector) {
  using namespace quor::volume;
  const std::string password = "a4b7c1a0b2c9a5b3c8a6b1c0";  // 12 pairs: the prefix is 20 chars
  const VolumeId id = test::randomVolumeId();
  std::array<std::uint8_t, kHeaderSize> stored{};
  VolumeKey libraryKey;
  ASSERT_EQ(createHeaderWithPassword(stored, password, id, test::testFill(), test::driverRandom(), libraryKey),
            STATUS_SUCCESS);
  std::vector<std::uint8_t> userData = {'Q', 'v', 0, 1, 2};
  ASSERT_EQ(setUserData(stored, userData), STATUS_SUCCESS);

  // The header as it lies on disk, read field by field.
  Bytes h(stored.begin(), stored.end());
  documentedUnscramble(h.data());
  EXPECT_EQ(le32(&h[0]), 3u);
  EXPECT_EQ(le32(&h[4]), 1u);
  EXPECT_EQ(le32(&h[8]), 0u);
  EXPECT_EQ(0, std::memcmp(&h[32], id.data(), 16));
  ASSERT_EQ(h[304] | h[305] << 8, 5);
  EXPECT_EQ(0, std::memcmp(&h[306], userData.data(), 5));

  Bytes zeroedDigest = h;
  std::memset(&zeroedDigest[16], 0, 16);
  EXPECT_EQ(opensslMd5(zeroedDigest), Bytes(h.begin() + 16, h.begin() + 32));

  const std::uint8_t* keyBlock = &h[48];
  const Bytes prefix(password.begin(), password.begin() + 20);
  Bytes verifierInput = prefix;
  verifierInput.insert(verifierInput.end(), keyBlock, keyBlock + 8);
  EXPECT_EQ(opensslMd5(verifierInput), Bytes(keyBlock + 16, keyBlock + 32));

  Bytes wrapInput = prefix;
  wrapInput.insert(wrapInput.end(), keyBlock + 8, keyBlock + 16);
  const Bytes wrapKey = opensslMd5(wrapInput);
  const std::uint8_t zeroIv[16] = {};
  const Bytes plain = opensslCbcDecrypt(wrapKey.data(), zeroIv, keyBlock + 32, 96);
  ASSERT_EQ(plain.size(), 96u);
  ASSERT_EQ(plain[0], password.size());
  EXPECT_EQ(std::string(plain.begin() + 1, plain.begin() + 1 + 24), password);
  const Bytes volumeKey(plain.begin() + 64, plain.begin() + 80);
  EXPECT_EQ(0, std::memcmp(volumeKey.data(), libraryKey.data(), 16));

  // Three sectors written at disk offset 0x1FE00 by the crypto module's sector cipher.
  quor::crypto::AesKeyPair pair;
  quor::crypto::setKey(pair, libraryKey.data(), 16);
  Bytes sectors(3 * 512);
  test::randomBytes(sectors);
  Bytes cipher(sectors.size());
  ASSERT_EQ(quor::crypto::encryptSectors(pair.encrypt, 0x1FE00, sectors.data(), cipher.data(), cipher.size()),
            quor::crypto::SectorStatus::ok);
  for (std::size_t s = 0; s < 3; ++s) {
    std::uint8_t iv[16] = {};
    char text[17];
    std::snprintf(text, sizeof text, "%llX", 0x1FE00ull + 512 * s);
    std::memcpy(iv, text, std::strlen(text));
    const Bytes back = opensslCbcDecrypt(volumeKey.data(), iv, cipher.data() + 512 * s, 512);
    EXPECT_EQ(back, Bytes(sectors.begin() + 512 * s, sectors.begin() + 512 * (s + 1))) << s;
  }
}

}  // namespace
