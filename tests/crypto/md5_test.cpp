/*
 * Compares the MD5 code with published digests and with libcrypto. The same input goes through the
 * one-shot call, the incremental context and the two-part call, and all three must give one
 * digest. The random inputs come from a fixed seed, so a failing length can be reproduced.
 */
#include "crypto/md5.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "oracle.h"

namespace quor::crypto {
namespace {

std::string hexOf(const std::uint8_t* d, std::size_t n) {
  std::string out;
  // Two hex digits and the terminating null that snprintf writes.
  char buf[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", d[i]);
    out += buf;
  }
  return out;
}

std::string md5Hex(const std::string& text) {
  std::uint8_t digest[16];
  md5(text.data(), text.size(), digest);
  return hexOf(digest, 16);
}

std::vector<std::uint8_t> opensslMd5(const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> out(16);
  unsigned int n = 0;
  // For length 0, data() may be a null pointer, so the empty input also covers that case.
  EXPECT_EQ(1, EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_md5(), nullptr));
  return out;
}

TEST(Md5, Rfc1321TestSuite) {
  const std::pair<const char*, const char*> suite[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  // Both sides become std::string or text here, so a mismatch prints readable digests along with
  // the input.
  for (const auto& [text, digest] : suite) EXPECT_EQ(md5Hex(text), digest) << '"' << text << '"';
}

TEST(Md5, OneShotIncrementalAndTwoPartAgreeWithLibcrypto) {
  std::mt19937_64 rng(1321);
  for (std::size_t length = 0; length <= 300; ++length) {
    auto data = test::randomBytes(rng, length);
    auto expected = opensslMd5(data);

    std::uint8_t oneShot[16];
    md5(data.data(), data.size(), oneShot);
    ASSERT_EQ(std::vector<std::uint8_t>(oneShot, oneShot + 16), expected) << "length " << length;

    // Random chunking crosses the 64-byte block and the 55/56-byte padding boundaries.
    Md5 context;
    std::size_t done = 0;
    while (done < length) {
      // The chunk size is 0 to 69 bytes, cut to what remains. A zero makes an empty update, which
      // must leave the digest unchanged, and sizes above 64 span more than a whole block.
      std::size_t take = std::min<std::size_t>(length - done, rng() % 70);
      context.update(data.data() + done, take);
      done += take;
    }
    std::uint8_t incremental[16];
    context.final(incremental);
    ASSERT_EQ(std::vector<std::uint8_t>(incremental, incremental + 16), expected) << "length " << length;

    // The split runs from 0 to length inclusive, so either part may be empty. With length 10, a
    // split of 10 leaves nothing for the second part.
    std::size_t split = length == 0 ? 0 : rng() % (length + 1);
    std::uint8_t twoPart[16];
    md5(data.data(), split, data.data() + split, length - split, twoPart);
    ASSERT_EQ(std::vector<std::uint8_t>(twoPart, twoPart + 16), expected) << "length " << length;
  }
}

TEST(Md5, ResetStartsAFreshDigest) {
  Md5 context;
  context.update("garbage", 7);
  std::uint8_t digest[16];
  context.final(digest);
  // The context has already been finalised, so reset must clear the byte count and buffered input
  // as well as the chaining state. Anything left of the seven earlier bytes would change the
  // digest of "abc".
  context.reset();
  context.update("abc", 3);
  context.final(digest);
  EXPECT_EQ(hexOf(digest, 16), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
}  // namespace quor::crypto
