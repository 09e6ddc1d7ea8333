/*
 * Implements AES-128 on single blocks and in CBC mode, using lookup tables computed at compile
 * time. A key is first expanded into a schedule, with separate forms for encryption and decryption
 * that cannot be exchanged. The block and CBC functions load bytes as big-endian words, XOR in the
 * first round key themselves and leave the ten rounds to encryptState or decryptState. Apart from
 * the constant tables nothing is shared between calls; schedules and chaining values belong to the
 * caller or the stack.
 */
#include "crypto/aes.h"

#include <cstring>

#include "crypto/wipe.h"

namespace quor::crypto {
namespace {

// All tables follow from FIPS-197: the S-box is the multiplicative inverse in GF(2^8) followed
// by the affine map, the round tables combine SubBytes with (Inv)MixColumns for one column byte.
struct AesTables {
  std::uint8_t sbox[256];
  std::uint8_t invSbox[256];
  // Table k serves row k of a column and is table 0 rotated right by k bytes. For x = 0 the S-box
  // gives 0x63, so te[0][0] is 0xC66363A5 (2s, s, s, 3s) and te[1][0] is 0xA5C66363.
  std::uint32_t te[4][256];
  std::uint32_t td[4][256];
  std::uint32_t rcon[kAesRounds];
};

// Multiplies by 2 in GF(2^8). A bit shifted out of the byte is reduced by XOR with 0x1B, so 0x80
// becomes 0x1B while 0x57 becomes plain 0xAE.
constexpr std::uint8_t xtime(std::uint8_t x) {
  return static_cast<std::uint8_t>((x << 1) ^ ((x & 0x80) != 0 ? 0x1B : 0x00));
}

// Shift-and-add multiplication, where adding is XOR. For 0x57 times 0x13, bits 0, 1 and 4 of b are
// set, so r collects 0x57, 0xAE and 0x07 and ends as 0xFE.
constexpr std::uint8_t gmul(std::uint8_t a, std::uint8_t b) {
  std::uint8_t r = 0;
  while (b != 0) {
    if ((b & 1) != 0) r ^= a;
    a = xtime(a);
    b >>= 1;
  }
  return r;
}

constexpr std::uint8_t rotl8(std::uint8_t x, int n) { return static_cast<std::uint8_t>((x << n) | (x >> (8 - n))); }

// n must lie between 1 and 31: with 0 the left shift would be by 32, which is undefined. That is
// why makeTables treats k == 0 separately.
constexpr std::uint32_t rotr32(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

constexpr AesTables makeTables() {
  AesTables t{};
  // Powers and logarithms of the generator 3 give the field inverses.
  std::uint8_t exp[256] = {};
  std::uint8_t log[256] = {};
  std::uint8_t p = 1;
  // The powers of 3 run through all 255 nonzero field elements once, so each of them gets a
  // logarithm. p ^ xtime(p) is p times 3.
  for (int i = 0; i < 255; ++i) {
    exp[i] = p;
    log[p] = static_cast<std::uint8_t>(i);
    p = static_cast<std::uint8_t>(p ^ xtime(p));
  }
  for (int x = 0; x < 256; ++x) {
    // The inverse of 3^n is 3^(255-n). The modulo matters for x = 1, whose logarithm is 0: it
    // selects exp[0] = 1 instead of exp[255], which is never filled. Zero has no inverse and maps
    // to itself.
    std::uint8_t inv = x == 0 ? 0 : exp[(255 - log[x]) % 255];
    // The affine map: x = 1 has inverse 1, its five rotations XOR to 0x1F, and 0x63 turns that
    // into 0x7C.
    std::uint8_t s =
        static_cast<std::uint8_t>(inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^ rotl8(inv, 3) ^ rotl8(inv, 4) ^ 0x63);
    t.sbox[x] = s;
    t.invSbox[s] = static_cast<std::uint8_t>(x);
  }
  for (int x = 0; x < 256; ++x) {
    std::uint8_t s = t.sbox[x];
    std::uint32_t e =
        (std::uint32_t{gmul(s, 2)} << 24) | (std::uint32_t{s} << 16) | (std::uint32_t{s} << 8) | gmul(s, 3);
    std::uint8_t si = t.invSbox[x];
    std::uint32_t d = (std::uint32_t{gmul(si, 0x0E)} << 24) | (std::uint32_t{gmul(si, 0x09)} << 16) |
                      (std::uint32_t{gmul(si, 0x0D)} << 8) | gmul(si, 0x0B);
    for (int k = 0; k < 4; ++k) {
      t.te[k][x] = k == 0 ? e : rotr32(e, 8 * k);
      t.td[k][x] = k == 0 ? d : rotr32(d, 8 * k);
    }
  }
  // Round constants double from 1 to 0x80, then wrap to 0x1B and 0x36, which makes ten in all.
  std::uint8_t rc = 1;
  for (int i = 0; i < kAesRounds; ++i) {
    t.rcon[i] = std::uint32_t{rc} << 24;
    rc = xtime(rc);
  }
  return t;
}

alignas(64) constexpr AesTables kTables = makeTables();

constexpr auto& Te0 = kTables.te[0];
constexpr auto& Te1 = kTables.te[1];
constexpr auto& Te2 = kTables.te[2];
constexpr auto& Te3 = kTables.te[3];
constexpr auto& Td0 = kTables.td[0];
constexpr auto& Td1 = kTables.td[1];
constexpr auto& Td2 = kTables.td[2];
constexpr auto& Td3 = kTables.td[3];
constexpr auto& Sbox = kTables.sbox;
constexpr auto& InvSbox = kTables.invSbox;

// Known table entries checked during compilation, so a slip in makeTables stops the build instead
// of producing wrong ciphertext.
static_assert(kTables.sbox[0x00] == 0x63 && kTables.sbox[0x53] == 0xED && kTables.sbox[0xFF] == 0x16);
static_assert(kTables.invSbox[0x63] == 0x00 && kTables.rcon[9] == 0x36000000u);

// Working byte by byte makes the result independent of host byte order and of the alignment of p.
inline std::uint32_t loadBe(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

inline void storeBe(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// b0 to b3 pick the byte of row 0 to 3 from a column word, with row 0 in the top byte.
inline std::uint32_t b0(std::uint32_t x) { return x >> 24; }
inline std::uint32_t b1(std::uint32_t x) { return (x >> 16) & 0xFF; }
inline std::uint32_t b2(std::uint32_t x) { return (x >> 8) & 0xFF; }
inline std::uint32_t b3(std::uint32_t x) { return x & 0xFF; }

// N independent blocks on words already XORed with the first round key. The blocks' rounds are
// interleaved so that table loads of one block overlap with those of the others.
template <int N>
inline void encryptState(const std::uint32_t* rk, std::uint32_t (&s)[N][4]) {
  for (int r = 1; r < kAesRounds; ++r) {
    rk += 4;
    std::uint32_t t[N][4];
    for (int b = 0; b < N; ++b) {
      // ShiftRows is done by the choice of columns: row k of output column w comes from column w +
      // k, modulo 4. Column 1 therefore reads columns 1, 2, 3 and 0. The results go to t because
      // each old column is still needed for the other outputs.
      t[b][0] = Te0[b0(s[b][0])] ^ Te1[b1(s[b][1])] ^ Te2[b2(s[b][2])] ^ Te3[b3(s[b][3])] ^ rk[0];
      t[b][1] = Te0[b0(s[b][1])] ^ Te1[b1(s[b][2])] ^ Te2[b2(s[b][3])] ^ Te3[b3(s[b][0])] ^ rk[1];
      t[b][2] = Te0[b0(s[b][2])] ^ Te1[b1(s[b][3])] ^ Te2[b2(s[b][0])] ^ Te3[b3(s[b][1])] ^ rk[2];
      t[b][3] = Te0[b0(s[b][3])] ^ Te1[b1(s[b][0])] ^ Te2[b2(s[b][1])] ^ Te3[b3(s[b][2])] ^ rk[3];
    }
    for (int b = 0; b < N; ++b) {
      for (int w = 0; w < 4; ++w) s[b][w] = t[b][w];
    }
  }
  rk += 4;
  for (int b = 0; b < N; ++b) {
    std::uint32_t t[4];
    for (int w = 0; w < 4; ++w) {
      // The last round has no MixColumns, so it uses the plain S-box instead of the combined
      // tables.
      t[w] = (std::uint32_t{Sbox[b0(s[b][w])]} << 24) ^ (std::uint32_t{Sbox[b1(s[b][(w + 1) & 3])]} << 16) ^
             (std::uint32_t{Sbox[b2(s[b][(w + 2) & 3])]} << 8) ^ std::uint32_t{Sbox[b3(s[b][(w + 3) & 3])]} ^ rk[w];
    }
    for (int w = 0; w < 4; ++w) s[b][w] = t[w];
  }
}

// Takes words already XORed with the first key of a decryption schedule. The rows shift the other
// way, so row k comes from column w - k. The Td tables apply InvMixColumns before the round key is
// added, which is correct only with the transformed inner keys that expandDecryptKey prepares.
template <int N>
inline void decryptState(const std::uint32_t* rk, std::uint32_t (&s)[N][4]) {
  for (int r = 1; r < kAesRounds; ++r) {
    rk += 4;
    std::uint32_t t[N][4];
    for (int b = 0; b < N; ++b) {
      t[b][0] = Td0[b0(s[b][0])] ^ Td1[b1(s[b][3])] ^ Td2[b2(s[b][2])] ^ Td3[b3(s[b][1])] ^ rk[0];
      t[b][1] = Td0[b0(s[b][1])] ^ Td1[b1(s[b][0])] ^ Td2[b2(s[b][3])] ^ Td3[b3(s[b][2])] ^ rk[1];
      t[b][2] = Td0[b0(s[b][2])] ^ Td1[b1(s[b][1])] ^ Td2[b2(s[b][0])] ^ Td3[b3(s[b][3])] ^ rk[2];
      t[b][3] = Td0[b0(s[b][3])] ^ Td1[b1(s[b][2])] ^ Td2[b2(s[b][1])] ^ Td3[b3(s[b][0])] ^ rk[3];
    }
    for (int b = 0; b < N; ++b) {
      for (int w = 0; w < 4; ++w) s[b][w] = t[b][w];
    }
  }
  rk += 4;
  for (int b = 0; b < N; ++b) {
    std::uint32_t t[4];
    for (int w = 0; w < 4; ++w) {
      // Adding 3 and masking steps back one column without going negative: w = 0 selects column 3.
      t[w] = (std::uint32_t{InvSbox[b0(s[b][w])]} << 24) ^ (std::uint32_t{InvSbox[b1(s[b][(w + 3) & 3])]} << 16) ^
             (std::uint32_t{InvSbox[b2(s[b][(w + 2) & 3])]} << 8) ^ std::uint32_t{InvSbox[b3(s[b][(w + 1) & 3])]} ^
             rk[w];
    }
    for (int w = 0; w < 4; ++w) s[b][w] = t[w];
  }
}

inline void loadBlock(std::uint32_t (&w)[4], const std::uint8_t* p) {
  for (int i = 0; i < 4; ++i) w[i] = loadBe(p + 4 * i);
}

inline void storeBlock(std::uint8_t* p, const std::uint32_t (&w)[4]) {
  for (int i = 0; i < 4; ++i) storeBe(p + 4 * i, w[i]);
}

// Has to run after the last change to roundKeys, otherwise the byte form would describe different
// keys from the words.
void storeRoundKeyBytes(AesKeySchedule& schedule) {
  for (int i = 0; i < 4 * (kAesRounds + 1); ++i) storeBe(schedule.roundKeyBytes + 4 * i, schedule.roundKeys[i]);
}

inline void loadIv(std::uint32_t (&w)[4], const std::uint8_t* iv) {
  if (iv != nullptr) {
    loadBlock(w, iv);
  } else {
    for (auto& x : w) x = 0;
  }
}

}  // namespace

AesKeySchedule::~AesKeySchedule() { wipe(); }

void AesKeySchedule::wipe() noexcept {
  secureWipe(roundKeys, sizeof roundKeys);
  secureWipe(roundKeyBytes, sizeof roundKeyBytes);
  rounds = 0;
}

void setKey(AesKeyPair& pair, const std::uint8_t* key, std::size_t keyLength) noexcept {
  std::uint8_t padded[kAesKeySize] = {};
  // A null key is not dereferenced, whatever keyLength says; both schedules are then expanded from
  // the padding alone.
  if (key != nullptr) {
    std::memcpy(padded, key, keyLength < kAesKeySize ? keyLength : kAesKeySize);
  }
  expandEncryptKey(pair.encrypt, padded);
  expandDecryptKey(pair.decrypt, padded);
  secureWipe(padded, sizeof padded);
}

int expandEncryptKey(AesKeySchedule& schedule, const std::uint8_t key[kAesKeySize]) noexcept {
  std::uint32_t* w = schedule.roundKeys;
  for (int i = 0; i < 4; ++i) w[i] = loadBe(key + 4 * i);
  // Produces words 4 to 43, each from its predecessor and the word four places back. Every fourth
  // word gets the extra mixing: i = 4 uses rcon[0], and i = 40 uses rcon[9], the last one.
  for (int i = 4; i < 4 * (kAesRounds + 1); ++i) {
    std::uint32_t temp = w[i - 1];
    if (i % 4 == 0) {
      // RotWord then SubWord, then the round constant.
      temp = (std::uint32_t{Sbox[b1(temp)]} << 24) | (std::uint32_t{Sbox[b2(temp)]} << 16) |
             (std::uint32_t{Sbox[b3(temp)]} << 8) | std::uint32_t{Sbox[b0(temp)]};
      temp ^= kTables.rcon[i / 4 - 1];
    }
    w[i] = w[i - 4] ^ temp;
  }
  storeRoundKeyBytes(schedule);
  schedule.rounds = kAesRounds;
  return kAesRounds;
}

int expandDecryptKey(AesKeySchedule& schedule, const std::uint8_t key[kAesKeySize]) noexcept {
  expandEncryptKey(schedule, key);
  std::uint32_t* w = schedule.roundKeys;
  // Reverses the order of the round keys but keeps the four words within each. The swaps pair
  // words 0 and 40, 4 and 36, up to 16 and 24; the middle key at word 20 stays in place.
  for (int i = 0, j = 4 * kAesRounds; i < j; i += 4, j -= 4) {
    for (int k = 0; k < 4; ++k) {
      std::uint32_t t = w[i + k];
      w[i + k] = w[j + k];
      w[j + k] = t;
    }
  }
  // InvMixColumns on the inner round keys; Td[Sbox[x]] is InvMixColumns of the byte x alone.
  for (int i = 4; i < 4 * kAesRounds; ++i) {
    std::uint32_t v = w[i];
    w[i] = Td0[Sbox[b0(v)]] ^ Td1[Sbox[b1(v)]] ^ Td2[Sbox[b2(v)]] ^ Td3[Sbox[b3(v)]];
  }
  // Replaces the bytes that expandEncryptKey stored, which are still in encryption order and
  // untransformed.
  storeRoundKeyBytes(schedule);
  return kAesRounds;
}

void encryptBlock(const AesKeySchedule& encSchedule, const std::uint8_t in[kAesBlockSize],
                  std::uint8_t out[kAesBlockSize]) noexcept {
  const std::uint32_t* rk = encSchedule.roundKeys;
  std::uint32_t s[1][4];
  // The whole block is in s before anything is written, which is what allows in and out to be the
  // same buffer.
  loadBlock(s[0], in);
  for (int w = 0; w < 4; ++w) s[0][w] ^= rk[w];
  encryptState<1>(rk, s);
  storeBlock(out, s[0]);
}

void decryptBlock(const AesKeySchedule& decSchedule, const std::uint8_t in[kAesBlockSize],
                  std::uint8_t out[kAesBlockSize]) noexcept {
  const std::uint32_t* rk = decSchedule.roundKeys;
  std::uint32_t s[1][4];
  loadBlock(s[0], in);
  for (int w = 0; w < 4; ++w) s[0][w] ^= rk[w];
  decryptState<1>(rk, s);
  storeBlock(out, s[0]);
}

bool cbcEncrypt(const AesKeySchedule& encSchedule, const std::uint8_t* in, std::uint8_t* out, std::size_t length,
                const std::uint8_t* iv) noexcept {
  if (length == 0 || length % kAesBlockSize != 0 || in == nullptr || out == nullptr) return false;
  const std::uint32_t* rk = encSchedule.roundKeys;
  std::uint32_t c[1][4];
  loadIv(c[0], iv);
  for (std::size_t off = 0; off < length; off += kAesBlockSize) {
    // One XOR step joins the chaining value, the plaintext and the first round key. After the
    // rounds c holds the ciphertext, which is at once the output and the chaining value for the
    // next block.
    for (int w = 0; w < 4; ++w) c[0][w] ^= loadBe(in + off + 4 * w) ^ rk[w];
    encryptState<1>(rk, c);
    storeBlock(out + off, c[0]);
  }
  return true;
}

bool cbcEncryptTwo(const AesKeySchedule& encSchedule, const std::uint8_t* in0, std::uint8_t* out0,
                   const std::uint8_t* iv0, const std::uint8_t* in1, std::uint8_t* out1, const std::uint8_t* iv1,
                   std::size_t length) noexcept {
  if (length == 0 || length % kAesBlockSize != 0 || in0 == nullptr || out0 == nullptr || in1 == nullptr ||
      out1 == nullptr) {
    return false;
  }
  const std::uint32_t* rk = encSchedule.roundKeys;
  std::uint32_t c[2][4];
  loadIv(c[0], iv0);
  loadIv(c[1], iv1);
  for (std::size_t off = 0; off < length; off += kAesBlockSize) {
    // Both input blocks are read before either output block is stored, and each chain keeps its
    // own state in c.
    for (int w = 0; w < 4; ++w) {
      c[0][w] ^= loadBe(in0 + off + 4 * w) ^ rk[w];
      c[1][w] ^= loadBe(in1 + off + 4 * w) ^ rk[w];
    }
    encryptState<2>(rk, c);
    storeBlock(out0 + off, c[0]);
    storeBlock(out1 + off, c[1]);
  }
  return true;
}

bool cbcDecrypt(const AesKeySchedule& decSchedule, const std::uint8_t* in, std::uint8_t* out, std::size_t length,
                const std::uint8_t* iv) noexcept {
  if (length == 0 || length % kAesBlockSize != 0 || in == nullptr || out == nullptr) return false;
  const std::uint32_t* rk = decSchedule.roundKeys;
  std::uint32_t chain[4];
  loadIv(chain, iv);
  std::size_t off = 0;
  // Decryption of CBC blocks is independent, so two blocks go through the rounds together. Both
  // ciphertext blocks are read before any output is written, so in == out works.
  for (; off + 2 * kAesBlockSize <= length; off += 2 * kAesBlockSize) {
    std::uint32_t c[2][4], s[2][4];
    loadBlock(c[0], in + off);
    loadBlock(c[1], in + off + kAesBlockSize);
    for (int b = 0; b < 2; ++b) {
      for (int w = 0; w < 4; ++w) s[b][w] = c[b][w] ^ rk[w];
    }
    decryptState<2>(rk, s);
    for (int w = 0; w < 4; ++w) {
      s[0][w] ^= chain[w];
      // The second block is chained to the first ciphertext block, and the last ciphertext of the
      // pair carries over to the next pass. Both come from c, since in-place output is about to
      // overwrite the input.
      s[1][w] ^= c[0][w];
      chain[w] = c[1][w];
    }
    storeBlock(out + off, s[0]);
    storeBlock(out + off + kAesBlockSize, s[1]);
  }
  // An odd block count leaves one block over: with length 48 the loop handles offsets 0 and 16,
  // and this branch handles 32. chain is not updated, as no block follows.
  if (off < length) {
    std::uint32_t c[4], s[1][4];
    loadBlock(c, in + off);
    for (int w = 0; w < 4; ++w) s[0][w] = c[w] ^ rk[w];
    decryptState<1>(rk, s);
    for (int w = 0; w < 4; ++w) s[0][w] ^= chain[w];
    storeBlock(out + off, s[0]);
  }
  return true;
}

}  // namespace quor::crypto
