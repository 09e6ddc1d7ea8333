#pragma once

#include <cstddef>
#include <cstdint>

namespace quor::crypto {

// Result codes of the big-integer operations. They are plain ints so that the driver can pass
// them through its own status mapping without exceptions.
inline constexpr int kBigOk = 0;
inline constexpr int kBigNoMemory = -2;
inline constexpr int kBigOutOfRange = -3;       // a negative exponent, a negative size hint
inline constexpr int kBigUndefined = -4;        // division by zero, zero modulus
inline constexpr int kBigTruncated = -5;        // byte buffer too short, text left after a number
inline constexpr int kBigInvalidArgument = -6;  // a missing operand

using BigDigit = std::uint16_t;

// Where digit arrays come from. The driver routes them to its tagged pool; the default is the
// standard heap. Memory is always wiped before it is handed back to release.
struct BigDigitAllocator {
  void* (*allocate)(std::size_t bytes, void* context);
  void (*release)(void* memory, std::size_t bytes, void* context);
  void* context;
};

// Installs the allocator for digit arrays allocated from now on (null: the standard heap). Each
// array goes back to the allocator that gave it, so switching is safe at any time; the allocator
// object itself must outlive every array it gave.
void setBigDigitAllocator(const BigDigitAllocator* allocator) noexcept;

// A signed integer in sign-magnitude form with 16-bit digits, least significant first. Small
// values live in the one digit inside the object (alloc == 1); larger arrays have an even size.
struct BigInt {
  BigDigit* digits;
  int alloc;
  int used;  // significant digits, at least 1; zero is one zero digit
  int sign;  // 1 for negative values, else 0; zero is never negative
  BigDigit inlineDigit;
  const BigDigitAllocator* allocator;  // the allocator of digits when alloc > 1

  BigInt() noexcept;
  BigInt(const BigInt&) = delete;
  BigInt& operator=(const BigInt&) = delete;
  ~BigInt();
};

// The value zero in the inline digit, releasing any array the integer held.
int init(BigInt* a) noexcept;
// The value zero in an array of at least `digits` digits (0 gives 8, odd counts round up).
int initSize(BigInt* a, int digits) noexcept;
// Wipes and releases the digits; the integer is zero afterwards and stays usable.
void clear(BigInt* a) noexcept;
int copy(BigInt* destination, const BigInt* source) noexcept;
int setSmall(BigInt* a, std::int64_t value) noexcept;

// -1, 0 or 1 comparing |a| with |b| (kBigInvalidArgument for a missing operand).
int compareMagnitude(const BigInt* a, const BigInt* b) noexcept;

// The result may be any of the operands.
int add(const BigInt* a, const BigInt* b, BigInt* c) noexcept;
int subtract(const BigInt* a, const BigInt* b, BigInt* c) noexcept;
int multiply(const BigInt* a, const BigInt* b, BigInt* c) noexcept;
int square(const BigInt* a, BigInt* c) noexcept;
// Truncating division; the remainder has the sign of a. Either of q and r may be null.
int divide(const BigInt* a, const BigInt* b, BigInt* q, BigInt* r) noexcept;
// The remainder of a by m made non-negative (0 <= r < |m|).
int mod(const BigInt* a, const BigInt* m, BigInt* r) noexcept;
// base^exponent mod |modulus|, in [0, |modulus|).
int expMod(const BigInt* base, const BigInt* exponent, const BigInt* modulus, BigInt* result) noexcept;

// Leading white space, an optional sign, hexadecimal digits of either case; kBigTruncated (with
// the value read so far) when characters remain after the digits.
int readHex(BigInt* a, const char* text) noexcept;
// An unsigned number, most significant byte first.
int readBytesBigEndian(BigInt* a, const std::uint8_t* bytes, std::size_t length) noexcept;
// Number of significant bits of |a| (0 for zero); kBigInvalidArgument for a missing operand.
int countBits(const BigInt* a) noexcept;
// |a| in the fewest bytes (countBits rounded up to bytes), most significant first, at the start of
// buffer; kBigTruncated (writing nothing) when length is shorter.
int writeBytesBigEndian(const BigInt* a, std::uint8_t* buffer, std::size_t length) noexcept;
// |a| right-aligned in exactly length bytes, left-padded with zero bytes.
int writeBytesBigEndianPadded(const BigInt* a, std::uint8_t* buffer, std::size_t length) noexcept;

}  // namespace quor::crypto
