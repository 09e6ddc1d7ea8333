/*
 * Does signed big-integer arithmetic on 16-bit digits stored least significant first, with the
 * sign kept apart from the magnitude. Results of multiplication, division and exponentiation are
 * built in a Scratch block and moved into the output by assign, so an output may be the same
 * object as an input; addition works in place instead. Products are routed by operand size:
 * Karatsuba splitting for large balanced operands, a 64-bit word kernel below that, and plain
 * columns for operands beyond the kernel's buffers. Modular exponentiation uses long division just
 * for its setup and then reduces by multiplication. Storage comes from a replaceable allocator
 * that each number remembers, and it is wiped before it goes back.
 */
#include "crypto/bigint.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "crypto/wipe.h"

namespace quor::crypto {
namespace {

using Digit = BigDigit;
using Word = std::uint32_t;

// Digits are 16 bits but computed in 32-bit words, so a digit product plus a carry cannot
// overflow: 0xFFFF * 0xFFFF + 0xFFFF = 0xFFFF0000.
constexpr int kDigitBits = 16;
constexpr Word kDigitMask = 0xFFFF;
// Far beyond any number this system handles; keeps every size computation inside an int.
constexpr int kMaxDigits = 1 << 22;
// The squaring threshold must not fall below the multiplication one: karatsubaScratch counts
// recursion levels with the latter for both, and a lower squaring threshold would recurse past the
// space it reserved.
constexpr int kKaratsubaMultiplyDigits = 22;
constexpr int kKaratsubaSquareDigits = 23;

void* heapAllocate(std::size_t bytes, void*) { return std::malloc(bytes); }
void heapRelease(void* memory, std::size_t, void*) { std::free(memory); }
constexpr BigDigitAllocator kHeapAllocator{heapAllocate, heapRelease, nullptr};

// Null stands for the heap allocator. The acquire load pairs with the release store in
// setBigDigitAllocator, so a thread that sees the pointer also sees the fields written before it
// was published.
std::atomic<const BigDigitAllocator*> gAllocator{nullptr};

const BigDigitAllocator* currentAllocator() {
  const BigDigitAllocator* allocator = gAllocator.load(std::memory_order_acquire);
  return allocator != nullptr ? allocator : &kHeapAllocator;
}

// Temporary digits of one operation, wiped before they go back to the allocator.
class Scratch {
 public:
  // The allocator is captured here so that the destructor returns the block to the one it came
  // from, even if another is installed meanwhile. A count of zero allocates nothing and still
  // reports ok().
  explicit Scratch(std::size_t count) : allocator_(currentAllocator()), count_(count) {
    if (count_ != 0) {
      data_ = static_cast<Digit*>(allocator_->allocate(count_ * sizeof(Digit), allocator_->context));
    }
  }
  // A copy would wipe and release the same block a second time.
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    if (data_ != nullptr) {
      secureWipe(data_, count_ * sizeof(Digit));
      allocator_->release(data_, count_ * sizeof(Digit), allocator_->context);
    }
  }
  // Has to be checked before get() is used, since a failed allocation leaves a null pointer and
  // throws nothing.
  bool ok() const { return count_ == 0 || data_ != nullptr; }
  Digit* get() { return data_; }

 private:
  const BigDigitAllocator* allocator_;
  std::size_t count_;
  Digit* data_ = nullptr;
};

// Rounds up to an even count: 5 becomes 6, 6 stays 6. kMaxDigits is even, so rounding cannot push
// a permitted size past it.
int roundEven(int n) { return (n + 1) & ~1; }

// Drops leading zero digits but keeps at least one, so zero is a single zero digit: {5, 0, 0}
// gives 1 and {0, 0} also gives 1. n must be at least 1.
int significant(const Digit* d, int n) {
  while (n > 1 && d[n - 1] == 0) --n;
  return n;
}

// Relies on a normalised number; a zero stored with used = 2 would not be recognised.
bool isZero(const BigInt* a) { return a->used == 1 && a->digits[0] == 0; }

// Tells allocated digits from the inline one by alloc > 1, which holds because reserve allocates
// at least two digits. The wipe covers the whole allocation, since digits above used may remain
// from a longer earlier value. used and sign are left as they were, so the caller has to set them
// afterwards.
void releaseDigits(BigInt* a) {
  if (a->alloc > 1) {
    std::size_t bytes = static_cast<std::size_t>(a->alloc) * sizeof(Digit);
    secureWipe(a->digits, bytes);
    a->allocator->release(a->digits, bytes, a->allocator->context);
  }
  a->inlineDigit = 0;
  a->digits = &a->inlineDigit;
  a->alloc = 1;
  a->allocator = nullptr;
}

// Makes room for n digits; the current value is kept only when keepValue is set.
int reserve(BigInt* a, int n, bool keepValue) {
  // With enough room nothing is touched, even when keepValue is false. Old digits can therefore
  // remain, and callers must write their own digits, used and sign.
  if (n <= a->alloc) return kBigOk;
  if (n > kMaxDigits) return kBigNoMemory;
  int size = roundEven(n);
  const BigDigitAllocator* allocator = currentAllocator();
  auto* fresh =
      static_cast<Digit*>(allocator->allocate(static_cast<std::size_t>(size) * sizeof(Digit), allocator->context));
  // Returning before a is changed means a failed reservation leaves the old value intact.
  if (fresh == nullptr) return kBigNoMemory;
  int keep = keepValue ? a->used : 0;
  // The copy has to come before releaseDigits, which wipes and frees the source.
  if (keep != 0) std::memcpy(fresh, a->digits, static_cast<std::size_t>(keep) * sizeof(Digit));
  std::memset(fresh + keep, 0, static_cast<std::size_t>(size - keep) * sizeof(Digit));
  int used = a->used;
  int sign = a->sign;
  releaseDigits(a);
  a->digits = fresh;
  a->alloc = size;
  // Remembered per number, so digits return to their own allocator after the global one changes.
  a->allocator = allocator;
  a->used = keepValue ? used : 1;
  a->sign = keepValue ? sign : 0;
  if (!keepValue) a->digits[0] = 0;
  return kBigOk;
}

// Restores the two rules the other functions depend on: no leading zero digits, and no negative
// zero.
void normalize(BigInt* a) {
  a->used = significant(a->digits, a->used);
  if (isZero(a)) a->sign = 0;
}

// Sets c to the magnitude src[0..n) with the given sign; src must not be c's own digits.
int assign(BigInt* c, const Digit* src, int n, int sign) {
  // Trimming first keeps small values inline: setSmall passes four digits for the value 5, but
  // just one is reserved.
  n = significant(src, n);
  int status = reserve(c, n, false);
  if (status != kBigOk) return status;
  std::memcpy(c->digits, src, static_cast<std::size_t>(n) * sizeof(Digit));
  c->used = n;
  c->sign = sign;
  normalize(c);
  return kBigOk;
}

// Both lengths are trimmed first, so buffers padded with zeros compare by value: {1, 0} equals
// {1}. Once the lengths agree, the highest differing digit decides.
int compareDigits(const Digit* a, int na, const Digit* b, int nb) {
  na = significant(a, na);
  nb = significant(b, nb);
  if (na != nb) return na < nb ? -1 : 1;
  for (int i = na - 1; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

// r[0..n) += t[0..tn), tn <= n; returns the carry out of r.
Word addInto(Digit* r, int n, const Digit* t, int tn) {
  Word carry = 0;
  int i = 0;
  for (; i < tn; ++i) {
    Word s = Word{r[i]} + t[i] + carry;
    r[i] = static_cast<Digit>(s);
    carry = s >> kDigitBits;
  }
  // Past the end of t just the carry is left to propagate, and the loop stops as soon as it dies
  // out.
  for (; carry != 0 && i < n; ++i) {
    Word s = Word{r[i]} + carry;
    r[i] = static_cast<Digit>(s);
    carry = s >> kDigitBits;
  }
  return carry;
}

// r[0..n) -= t[0..tn), tn <= n; returns the borrow out of r.
Word subtractFrom(Digit* r, int n, const Digit* t, int tn) {
  Word borrow = 0;
  int i = 0;
  for (; i < tn; ++i) {
    // Unsigned wraparound supplies the borrow: 0 - 1 gives 0xFFFFFFFF, whose low half 0xFFFF is
    // the digit and whose bit 16 is the borrow. Without a borrow the difference fits 16 bits and
    // bit 16 is clear.
    Word d = Word{r[i]} - t[i] - borrow;
    r[i] = static_cast<Digit>(d);
    borrow = (d >> kDigitBits) & 1;
  }
  for (; borrow != 0 && i < n; ++i) {
    Word d = Word{r[i]} - borrow;
    r[i] = static_cast<Digit>(d);
    borrow = (d >> kDigitBits) & 1;
  }
  return borrow;
}

// The schoolbook kernels work on the same digits in 64-bit machine words: four 16-bit digits
// are packed into one word, the O(n^2) products are taken word by word with 128-bit
// intermediates, and the result is unpacked into digits again. The value is the same as digit by
// digit; only the number of machine multiplications drops (by 16). Operands beyond the stack
// buffers take the digit-by-digit column loop.
using Limb = std::uint64_t;
using WideLimb = unsigned __int128;
constexpr int kDigitsPerLimb = 4;
// 96 limbs hold 384 digits, or 6144 bits, per operand; multiplyLow puts four times this many limbs
// on the stack.
constexpr int kMaxKernelLimbs = 96;

constexpr int limbsFor(int digits) { return (digits + kDigitsPerLimb - 1) / kDigitsPerLimb; }

// On a little-endian machine four consecutive digits already have the byte layout of one limb, so
// a copy is enough. The top limb is cleared first because the digits may fill it partly: 5 digits
// take 2 limbs and leave three digits' worth of the second unwritten. n must be at least 1.
int packLimbs(Limb* out, const Digit* d, int n) {
  int limbs = limbsFor(n);
  if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
    out[limbs - 1] = 0;
    std::memcpy(out, d, static_cast<std::size_t>(n) * sizeof(Digit));
  } else {
    for (int i = 0; i < limbs; ++i) {
      Limb v = 0;
      for (int j = 0; j < kDigitsPerLimb && kDigitsPerLimb * i + j < n; ++j) {
        v |= Limb{d[kDigitsPerLimb * i + j]} << (kDigitBits * j);
      }
      out[i] = v;
    }
  }
  return limbs;
}

// Takes exactly n digits, so the unused upper part of the last limb is dropped.
void unpackLimbs(Digit* out, int n, const Limb* limbs) {
  if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
    std::memcpy(out, limbs, static_cast<std::size_t>(n) * sizeof(Digit));
  } else {
    for (int i = 0; i < n; ++i) {
      out[i] = static_cast<Digit>(limbs[i / kDigitsPerLimb] >> (kDigitBits * (i % kDigitsPerLimb)));
    }
  }
}

// r[0..n) = the low n words of a * b.
void multiplyLimbs(Limb* r, const Limb* a, int na, const Limb* b, int nb, int n) {
  // The first row writes r, so only the words it does not reach need clearing.
  int first = nb < n ? nb : n;
  if (first < n) std::memset(r + first, 0, static_cast<std::size_t>(n - first) * sizeof(Limb));
  for (int i = 0; i < na && i < n; ++i) {
    Limb ai = a[i];
    Limb carry = 0;
    // Cuts the row off at word n; a carry beyond that point belongs to the part of the product
    // that is not wanted.
    int limit = nb < n - i ? nb : n - i;
    if (i == 0) {
      for (int j = 0; j < limit; ++j) {
        WideLimb t = static_cast<WideLimb>(ai) * b[j] + carry;
        r[j] = static_cast<Limb>(t);
        carry = static_cast<Limb>(t >> 64);
      }
    } else {
      for (int j = 0; j < limit; ++j) {
        // Cannot overflow 128 bits: (2^64 - 1)^2 + 2 * (2^64 - 1) is exactly 2^128 - 1.
        WideLimb t = static_cast<WideLimb>(ai) * b[j] + r[i + j] + carry;
        r[i + j] = static_cast<Limb>(t);
        carry = static_cast<Limb>(t >> 64);
      }
    }
    // Assigned rather than added, because earlier rows end one word lower and have left nothing
    // here.
    if (i + limit < n) r[i + limit] = carry;
  }
}

// r[0..2n) = a * a: cross products once, doubled, then the squares on the diagonal.
void squareLimbs(Limb* r, const Limb* a, int n) {
  std::memset(r, 0, static_cast<std::size_t>(2 * n) * sizeof(Limb));
  for (int i = 0; i < n; ++i) {
    Limb ai = a[i];
    Limb carry = 0;
    for (int j = i + 1; j < n; ++j) {
      WideLimb t = static_cast<WideLimb>(ai) * a[j] + r[i + j] + carry;
      r[i + j] = static_cast<Limb>(t);
      carry = static_cast<Limb>(t >> 64);
    }
    // Row i is the first to reach word i + n, so the carry can simply be stored.
    r[i + n] = carry;
  }
  // Doubling loses no bit at the top: twice the cross products is at most a * a, which fits 2n
  // words.
  Limb top = 0;
  for (int i = 0; i < 2 * n; ++i) {
    Limb v = r[i];
    r[i] = (v << 1) | top;
    top = v >> 63;
  }
  Limb carry = 0;
  for (int i = 0; i < n; ++i) {
    WideLimb t = static_cast<WideLimb>(a[i]) * a[i] + r[2 * i] + carry;
    r[2 * i] = static_cast<Limb>(t);
    // A square spans two words, so its high half goes into the odd word and just the carry moves
    // on to the next square.
    t = static_cast<WideLimb>(r[2 * i + 1]) + static_cast<Limb>(t >> 64);
    r[2 * i + 1] = static_cast<Limb>(t);
    carry = static_cast<Limb>(t >> 64);
  }
}

// r[0..n) = the low n digits of a * b, digit by digit with 64-bit column sums.
void multiplyColumns(Digit* r, const Digit* a, int na, const Digit* b, int nb, int n) {
  std::uint64_t carry = 0;
  for (int k = 0; k < n; ++k) {
    // Column k takes the pairs i and k - i that lie inside both operands. With na = 3, nb = 2 and
    // k = 3, lo and hi are both 2, leaving a[2] * b[1].
    int lo = k - nb + 1 > 0 ? k - nb + 1 : 0;
    int hi = k < na - 1 ? k : na - 1;
    std::uint64_t sum = carry;
    // The Word operand keeps the product unsigned; two promoted 16-bit digits would multiply as
    // signed int and could overflow. With at most kMaxDigits products below 2^32 in a column, the
    // 64-bit sum stays far from its limit.
    for (int i = lo; i <= hi; ++i) sum += Word{a[i]} * b[k - i];
    r[k] = static_cast<Digit>(sum);
    carry = sum >> kDigitBits;
  }
}

// r[0..n) = the low n digits of a * b (n <= na + nb); r shares no digits with a or b.
void multiplyLow(Digit* r, const Digit* a, int na, const Digit* b, int nb, int n) {
  int la = limbsFor(na);
  int lb = limbsFor(nb);
  if (la > kMaxKernelLimbs || lb > kMaxKernelLimbs) {
    multiplyColumns(r, a, na, b, nb, n);
    return;
  }
  Limb al[kMaxKernelLimbs], bl[kMaxKernelLimbs], rl[2 * kMaxKernelLimbs];
  packLimbs(al, a, na);
  packLimbs(bl, b, nb);
  // Since n <= na + nb, this is at most la + lb, which is what rl has room for.
  int lr = limbsFor(n);
  multiplyLimbs(rl, al, la, bl, lb, lr);
  unpackLimbs(r, n, rl);
  secureWipe(al, static_cast<std::size_t>(la) * sizeof(Limb));
  secureWipe(bl, static_cast<std::size_t>(lb) * sizeof(Limb));
  secureWipe(rl, static_cast<std::size_t>(lr) * sizeof(Limb));
}

void multiplySchoolbook(Digit* r, const Digit* a, int na, const Digit* b, int nb) {
  multiplyLow(r, a, na, b, nb, na + nb);
}

// Only reached below the Karatsuba square threshold, so the operand always fits the buffers.
void squareSchoolbook(Digit* r, const Digit* a, int n) {
  // Sized by the threshold: up to 22 digits pack into 6 limbs and the square takes 12. Raising
  // kKaratsubaSquareDigits enlarges these buffers with it.
  Limb al[limbsFor(kKaratsubaSquareDigits)], rl[2 * limbsFor(kKaratsubaSquareDigits)];
  int la = packLimbs(al, a, n);
  squareLimbs(rl, al, la);
  unpackLimbs(r, 2 * n, rl);
  secureWipe(al, static_cast<std::size_t>(la) * sizeof(Limb));
  secureWipe(rl, static_cast<std::size_t>(2 * la) * sizeof(Limb));
}

// Scratch digits the Karatsuba recursion needs for operands of up to n digits.
std::size_t karatsubaScratch(int n) {
  // Each level holds two sums of h + 1 digits and their product of 2(h + 1), together 4(h + 1),
  // and its largest subproblem has h + 1 digits. For n = 64 that is 4 * 33 = 132, then 4 * 18 = 72
  // for n = 33, and 18 ends the loop: 204 digits.
  std::size_t total = 0;
  while (n >= kKaratsubaMultiplyDigits) {
    int half = (n + 1) / 2;
    total += 4 * static_cast<std::size_t>(half + 1);
    n = half + 1;
  }
  return total;
}

// Declared ahead because it and multiplyKaratsuba call each other.
void multiplyDigits(Digit* r, const Digit* a, int na, const Digit* b, int nb, Digit* scratch);

// Splits both operands at h = ceil(n/2) digits: a*b = z2*B^2h + z1*B^h + z0 with
// z1 = (a0+a1)(b0+b1) - z0 - z2.
void multiplyKaratsuba(Digit* r, const Digit* a, int na, const Digit* b, int nb, Digit* scratch) {
  // Needs na >= nb > h, otherwise b would have no upper half; multiplyDigits ensures this.
  int h = (na + 1) / 2;
  // z0 and z2 go directly to their final places in r and together fill it. Both calls may use the
  // whole scratch area because the sums are not stored there until afterwards.
  multiplyDigits(r, a, h, b, h, scratch);
  multiplyDigits(r + 2 * h, a + h, na - h, b + h, nb - h, scratch);
  Digit* sa = scratch;
  Digit* sb = sa + (h + 1);
  Digit* z1 = sb + (h + 1);
  Digit* rest = z1 + 2 * (h + 1);
  std::memcpy(sa, a, static_cast<std::size_t>(h) * sizeof(Digit));
  // The sum of two halves can carry, hence the extra digit at index h.
  sa[h] = static_cast<Digit>(addInto(sa, h, a + h, na - h));
  std::memcpy(sb, b, static_cast<std::size_t>(h) * sizeof(Digit));
  sb[h] = static_cast<Digit>(addInto(sb, h, b + h, nb - h));
  multiplyDigits(z1, sa, h + 1, sb, h + 1, rest);
  // Neither subtraction can borrow out, since z1 still contains both z0 and z2 as summands.
  subtractFrom(z1, 2 * h + 2, r, 2 * h);
  subtractFrom(z1, 2 * h + 2, r + 2 * h, na + nb - 2 * h);
  // z1 fits in the product, so its digits beyond the end of r are zero.
  int span = na + nb - h < 2 * h + 2 ? na + nb - h : 2 * h + 2;
  // With na = 22 and nb = 12, h is 11 and z1 has 24 digits, but just 23 digits of r lie above
  // offset 11, so span is 23. The final product fits r, so no carry is lost.
  addInto(r + h, na + nb - h, z1, span);
}

void multiplyDigits(Digit* r, const Digit* a, int na, const Digit* b, int nb, Digit* scratch) {
  if (na < nb) {
    const Digit* t = a;
    a = b;
    b = t;
    int tn = na;
    na = nb;
    nb = tn;
  }
  // Splitting at half of the longer operand works only if the shorter one reaches past it. A 40 by
  // 20 product has h = 20 and goes to the schoolbook path instead.
  if (na >= kKaratsubaMultiplyDigits && nb > (na + 1) / 2) {
    multiplyKaratsuba(r, a, na, b, nb, scratch);
  } else {
    multiplySchoolbook(r, a, na, b, nb);
  }
}

// The same split as multiplyKaratsuba, with z1 = (a0 + a1)^2 - z0 - z2. It uses 3(h + 1) scratch
// digits per level, within the 4(h + 1) that karatsubaScratch provides.
void squareDigits(Digit* r, const Digit* a, int n, Digit* scratch) {
  if (n < kKaratsubaSquareDigits) {
    squareSchoolbook(r, a, n);
    return;
  }
  int h = (n + 1) / 2;
  squareDigits(r, a, h, scratch);
  squareDigits(r + 2 * h, a + h, n - h, scratch);
  Digit* s = scratch;
  Digit* z1 = s + (h + 1);
  Digit* rest = z1 + 2 * (h + 1);
  std::memcpy(s, a, static_cast<std::size_t>(h) * sizeof(Digit));
  s[h] = static_cast<Digit>(addInto(s, h, a + h, n - h));
  squareDigits(z1, s, h + 1, rest);
  subtractFrom(z1, 2 * h + 2, r, 2 * h);
  subtractFrom(z1, 2 * h + 2, r + 2 * h, 2 * n - 2 * h);
  int span = 2 * n - h < 2 * h + 2 ? 2 * n - h : 2 * h + 2;
  addInto(r + h, 2 * n - h, z1, span);
}

// Counts the left shift that brings the top bit up to bit 15: 0x0001 gives 15, 0x8000 gives 0. The
// digit must not be zero, or the loop would not end.
int topBitShift(Digit top) {
  int shift = 0;
  while ((top & 0x8000) == 0) {
    top = static_cast<Digit>(top << 1);
    ++shift;
  }
  return shift;
}

// Left shift of src[0..n) by 0..15 bits into dst[0..n], the last digit taking the overflow.
void shiftLeftBits(Digit* dst, const Digit* src, int n, int shift) {
  Word carry = 0;
  for (int i = 0; i < n; ++i) {
    Word v = (Word{src[i]} << shift) | carry;
    dst[i] = static_cast<Digit>(v);
    carry = v >> kDigitBits;
  }
  dst[n] = static_cast<Digit>(carry);
}

// Shifts right by 0 to 15 bits, each digit taking its upper bits from the one above and zeros
// entering at the top: {0x1234, 0x0005} shifted by 4 becomes {0x5123, 0x0000}.
void shiftRightBits(Digit* dst, const Digit* src, int n, int shift) {
  if (shift == 0) {
    std::memmove(dst, src, static_cast<std::size_t>(n) * sizeof(Digit));
    return;
  }
  for (int i = 0; i < n; ++i) {
    Word hi = i + 1 < n ? Word{src[i + 1]} : 0;
    dst[i] = static_cast<Digit>((Word{src[i]} >> shift) | (hi << (kDigitBits - shift)));
  }
}

std::size_t divisionScratch(int na, int nb) {
  return static_cast<std::size_t>(na + 1) + 2 * static_cast<std::size_t>(nb + 1);
}

// |a| / |b| for nb >= 2 significant divisor digits and na >= nb: q gets na - nb + 1 digits, rem
// gets nb digits. The divisor is normalised so its top bit is set; each quotient digit is
// estimated from the top two remainder digits over the top divisor digit, capped at 0xFFFF, and
// lowered while the trial product exceeds the remainder.
void divideDigits(const Digit* a, int na, const Digit* b, int nb, Digit* q, Digit* rem, Digit* scratch) {
  // The top divisor digit must be non-zero. Both operands are shifted alike, which leaves the
  // quotient unchanged and scales the remainder, so the remainder is shifted back at the end.
  int shift = topBitShift(b[nb - 1]);
  Digit* u = scratch;           // na + 1 digits
  Digit* v = u + (na + 1);      // nb + 1 digits, the last one the shift overflow (zero)
  Digit* product = v + nb + 1;  // nb + 1 digits
  shiftLeftBits(u, a, na, shift);
  shiftLeftBits(v, b, nb, shift);
  Word vTop = v[nb - 1];
  // Runs from the highest quotient digit down. Before each step the window is below the divisor
  // times 2^16, so its quotient is a single digit.
  for (int j = na - nb; j >= 0; --j) {
    Digit* window = u + j;  // nb + 1 digits
    Word numerator = (Word{window[nb]} << kDigitBits) | window[nb - 1];
    Word qhat = numerator / vTop;
    if (qhat > kDigitMask) qhat = kDigitMask;
    Word carry = 0;
    for (int i = 0; i < nb; ++i) {
      Word t = qhat * v[i] + carry;
      product[i] = static_cast<Digit>(t);
      carry = t >> kDigitBits;
    }
    product[nb] = static_cast<Digit>(carry);
    // With the divisor's top bit set, the estimate is at most two too high and not too low, so
    // this loop runs at most twice. The product is lowered along with qhat rather than computed
    // anew.
    while (compareDigits(product, nb + 1, window, nb + 1) > 0) {
      subtractFrom(product, nb + 1, v, nb);
      --qhat;
    }
    // Leaves a window smaller than the divisor, so its top digit is zero and the next step's
    // condition holds.
    subtractFrom(window, nb + 1, product, nb + 1);
    q[j] = static_cast<Digit>(qhat);
  }
  shiftRightBits(rem, u, nb, shift);
}

// True also for 1, which is 2^0, and false for zero. In the top digit, top & (top - 1) clears the
// lowest set bit, so 0x0010 & 0x000F = 0 shows a single bit.
bool isPowerOfTwo(const BigInt* b) {
  for (int i = 0; i < b->used - 1; ++i) {
    if (b->digits[i] != 0) return false;
  }
  Digit top = b->digits[b->used - 1];
  return top != 0 && (top & (top - 1)) == 0;
}

// Zero has length 0; {0x0000, 0x0001} has 16 + 1 = 17 bits.
int bitLength(const Digit* d, int n) {
  n = significant(d, n);
  int bits = (n - 1) * kDigitBits;
  for (Word top = d[n - 1]; top != 0; top >>= 1) ++bits;
  return bits;
}

// Magnitude of a plus or minus magnitude of b (signs handled by the caller's choice of bSign).
int addSigned(const BigInt* a, const BigInt* b, int bSign, BigInt* c) {
  int na = a->used;
  int nb = b->used;
  int aSign = a->sign;
  // One digit more than the longer operand leaves room for the final carry. The value is kept
  // because c may be one of the operands.
  int status = reserve(c, (na > nb ? na : nb) + 1, true);
  if (status != kBigOk) return status;
  // c may be a or b: read every pointer after the reservation, write digit i after reading it.
  const Digit* ad = a->digits;
  const Digit* bd = b->digits;
  Digit* cd = c->digits;
  if (aSign == bSign) {
    int nl = na >= nb ? na : nb;
    Word carry = 0;
    for (int i = 0; i < nl; ++i) {
      Word s = Word{i < na ? ad[i] : Digit{0}} + Word{i < nb ? bd[i] : Digit{0}} + carry;
      cd[i] = static_cast<Digit>(s);
      carry = s >> kDigitBits;
    }
    cd[nl] = static_cast<Digit>(carry);
    c->used = nl + 1;
    c->sign = aSign;
  } else {
    // Subtracting the smaller magnitude from the larger means no borrow is left over, and the
    // larger one gives the sign. For 5 + (-7), order is -1, the digits give 7 - 5 = 2 and bSign
    // makes it -2. Equal magnitudes give zero, whose sign normalize clears.
    int order = compareDigits(ad, na, bd, nb);
    const Digit* big = order >= 0 ? ad : bd;
    const Digit* small = order >= 0 ? bd : ad;
    int nBig = order >= 0 ? na : nb;
    int nSmall = order >= 0 ? nb : na;
    Word borrow = 0;
    for (int i = 0; i < nBig; ++i) {
      Word d = Word{big[i]} - (i < nSmall ? small[i] : 0) - borrow;
      cd[i] = static_cast<Digit>(d);
      borrow = (d >> kDigitBits) & 1;
    }
    c->used = nBig;
    c->sign = order >= 0 ? aSign : bSign;
  }
  normalize(c);
  return kBigOk;
}

}  // namespace

// Keeps the pointer, not a copy, so the allocator must outlive the numbers and scratch blocks that
// drew from it. Null switches back to the heap; existing numbers still release to their old
// allocator.
void setBigDigitAllocator(const BigDigitAllocator* allocator) noexcept {
  gAllocator.store(allocator, std::memory_order_release);
}

// digits points into the object itself while the value is inline, so a bytewise copy would refer
// to the other object's digit.
BigInt::BigInt() noexcept : digits(&inlineDigit), alloc(1), used(1), sign(0), inlineDigit(0), allocator(nullptr) {}

BigInt::~BigInt() { releaseDigits(this); }

// Resets an already constructed number to zero and gives back its storage. Raw memory will not do,
// because releaseDigits reads alloc first.
int init(BigInt* a) noexcept {
  if (a == nullptr) return kBigInvalidArgument;
  releaseDigits(a);
  a->used = 1;
  a->sign = 0;
  return kBigOk;
}

int initSize(BigInt* a, int digits) noexcept {
  if (a == nullptr) return kBigInvalidArgument;
  if (digits < 0) return kBigOutOfRange;
  releaseDigits(a);
  a->used = 1;
  a->sign = 0;
  // A request of 0 means 8 digits and 1 becomes 2; reserve then rounds up to even, so 5 gives 6.
  // If the allocation fails, the number is a valid zero.
  return reserve(a, digits == 0 ? 8 : (digits < 2 ? 2 : digits), false);
}

// The number stays usable as zero afterwards.
void clear(BigInt* a) noexcept {
  if (a == nullptr) return;
  releaseDigits(a);
  a->used = 1;
  a->sign = 0;
}

int copy(BigInt* destination, const BigInt* source) noexcept {
  if (destination == nullptr || source == nullptr) return kBigInvalidArgument;
  // assign must not be given its target's own digits, so copying a number onto itself stops here.
  if (destination == source) return kBigOk;
  return assign(destination, source->digits, source->used, source->sign);
}

int setSmall(BigInt* a, std::int64_t value) noexcept {
  if (a == nullptr) return kBigInvalidArgument;
  // Negating in unsigned arithmetic also covers the smallest 64-bit value, whose magnitude 2^63
  // does not fit the signed type.
  std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  Digit d[4];
  for (int i = 0; i < 4; ++i) d[i] = static_cast<Digit>(magnitude >> (kDigitBits * i));
  return assign(a, d, 4, value < 0 ? 1 : 0);
}

// Signs are ignored: -5 against 3 gives 1.
int compareMagnitude(const BigInt* a, const BigInt* b) noexcept {
  if (a == nullptr || b == nullptr) return kBigInvalidArgument;
  return compareDigits(a->digits, a->used, b->digits, b->used);
}

int add(const BigInt* a, const BigInt* b, BigInt* c) noexcept {
  if (a == nullptr || b == nullptr || c == nullptr) return kBigInvalidArgument;
  return addSigned(a, b, b->sign, c);
}

int subtract(const BigInt* a, const BigInt* b, BigInt* c) noexcept {
  if (a == nullptr || b == nullptr || c == nullptr) return kBigInvalidArgument;
  // Computes a + (-b) by flipping the sign of b. Zero keeps sign 0, in line with the rule that
  // there is no negative zero.
  return addSigned(a, b, isZero(b) ? 0 : 1 - b->sign, c);
}

int multiply(const BigInt* a, const BigInt* b, BigInt* c) noexcept {
  if (a == nullptr || b == nullptr || c == nullptr) return kBigInvalidArgument;
  int na = a->used;
  int nb = b->used;
  int longer = na > nb ? na : nb;
  // The first na + nb digits take the product and the rest is Karatsuba space, sized for the
  // longer operand. Writing here first is what lets c be a or b.
  Scratch scratch(static_cast<std::size_t>(na + nb) + karatsubaScratch(longer));
  if (!scratch.ok()) return kBigNoMemory;
  Digit* product = scratch.get();
  multiplyDigits(product, a->digits, na, b->digits, nb, product + na + nb);
  return assign(c, product, na + nb, a->sign ^ b->sign);
}

int square(const BigInt* a, BigInt* c) noexcept {
  if (a == nullptr || c == nullptr) return kBigInvalidArgument;
  int n = a->used;
  Scratch scratch(static_cast<std::size_t>(2 * n) + karatsubaScratch(n + 1));
  if (!scratch.ok()) return kBigNoMemory;
  Digit* product = scratch.get();
  squareDigits(product, a->digits, n, product + 2 * n);
  return assign(c, product, 2 * n, 0);
}

// Truncates towards zero and gives the remainder the sign of a: -7 / 2 yields q = -3 and r = -1.
// Either output may be null, but not both, because q == r is rejected and two nulls are equal.
int divide(const BigInt* a, const BigInt* b, BigInt* q, BigInt* r) noexcept {
  if (a == nullptr || b == nullptr || q == r) return kBigInvalidArgument;
  if (isZero(b)) return kBigUndefined;
  int na = a->used;
  int nb = b->used;
  // Sizes and signs are read up front because storing r may overwrite a or b before q is stored.
  int aSign = a->sign;
  int qSign = a->sign ^ b->sign;
  if (isPowerOfTwo(b)) {
    // Division by 2^k is a shift and the remainder is the low k bits. For b = 2^20, whole is 1 and
    // bits is 4: the quotient drops one digit and shifts by 4, and the remainder keeps two digits
    // with the upper one masked by 0xF.
    int k = bitLength(b->digits, nb) - 1;
    int whole = k / kDigitBits;
    int bits = k % kDigitBits;
    Scratch scratch(static_cast<std::size_t>(2 * na));
    if (!scratch.ok()) return kBigNoMemory;
    Digit* quotient = scratch.get();
    Digit* remainder = quotient + na;
    int nq = na > whole ? na - whole : 1;
    quotient[0] = 0;
    if (na > whole) shiftRightBits(quotient, a->digits + whole, na - whole, bits);
    int nr = whole + 1 < na ? whole + 1 : na;
    std::memcpy(remainder, a->digits, static_cast<std::size_t>(nr) * sizeof(Digit));
    // When a has too few digits to reach this one, the whole of a is the remainder and nothing is
    // masked.
    if (whole < nr) remainder[whole] = static_cast<Digit>(remainder[whole] & ((1u << bits) - 1));
    if (r != nullptr) {
      int status = assign(r, remainder, nr, aSign);
      if (status != kBigOk) return status;
    }
    return q != nullptr ? assign(q, quotient, nq, qSign) : kBigOk;
  }
  if (compareDigits(a->digits, na, b->digits, nb) < 0) {
    // r is filled before q is set to zero, because q may be the same object as a.
    if (r != nullptr && r != a) {
      int status = copy(r, a);
      if (status != kBigOk) return status;
    }
    if (q != nullptr) {
      Digit zero = 0;
      return assign(q, &zero, 1, 0);
    }
    return kBigOk;
  }
  Scratch scratch(static_cast<std::size_t>(na + 1) + nb + divisionScratch(na, nb));
  if (!scratch.ok()) return kBigNoMemory;
  Digit* quotient = scratch.get();
  Digit* remainder = quotient + (na - nb + 1);
  Digit* work = remainder + nb;
  int nq = na - nb + 1;
  // divideDigits needs at least two divisor digits, so one digit is handled by short division.
  // rest stays below the divisor, which keeps every quotient digit within 16 bits.
  if (nb == 1) {
    Word divisor = b->digits[0];
    Word rest = 0;
    for (int i = na - 1; i >= 0; --i) {
      Word cur = (rest << kDigitBits) | a->digits[i];
      quotient[i] = static_cast<Digit>(cur / divisor);
      rest = cur % divisor;
    }
    remainder[0] = static_cast<Digit>(rest);
  } else {
    divideDigits(a->digits, na, b->digits, nb, quotient, remainder, work);
  }
  if (r != nullptr) {
    int status = assign(r, remainder, nb, aSign);
    if (status != kBigOk) return status;
  }
  return q != nullptr ? assign(q, quotient, nq, qSign) : kBigOk;
}

// Returns a value from 0 up to but not including |m|. For -7 mod 3, divide leaves -1 and adding 3
// gives 2.
int mod(const BigInt* a, const BigInt* m, BigInt* r) noexcept {
  if (a == nullptr || m == nullptr || r == nullptr) return kBigInvalidArgument;
  if (isZero(m)) return kBigUndefined;
  // A separate positive copy is needed because r may be m itself and because the correction must
  // add |m|.
  BigInt modulus;
  int status = copy(&modulus, m);
  if (status != kBigOk) return status;
  modulus.sign = 0;
  status = divide(a, &modulus, nullptr, r);
  if (status != kBigOk) return status;
  if (r->sign != 0) status = add(r, &modulus, r);
  return status;
}

// Works through the exponent from its lowest bit: x holds the base raised to successive powers of
// two and acc collects those whose bit is set. For exponent 5, acc becomes x, then x * x^4. The
// sign of the modulus is ignored, and the result lies between 0 and |modulus| - 1.
int expMod(const BigInt* base, const BigInt* exponent, const BigInt* modulus, BigInt* result) noexcept {
  if (base == nullptr || exponent == nullptr || modulus == nullptr || result == nullptr) {
    return kBigInvalidArgument;
  }
  if (isZero(modulus)) return kBigUndefined;
  if (exponent->sign != 0) return kBigOutOfRange;
  const int k = modulus->used;
  // Everything is 0 modulo 1, but exponent 0 would return the starting value of acc, 1, without a
  // reduction.
  if (k == 1 && modulus->digits[0] == 1) {
    Digit zero = 0;
    return assign(result, &zero, 1, 0);
  }

  // One block of scratch: modulus, mu (k + 2), base power and result (k + 1 each: one digit of
  // headroom keeps the Barrett window simple), product (2k), q2 (2k + 3), r2 (k + 1), the
  // Karatsuba space, and the division work for mu and for reducing the base.
  const int nBase = base->used;
  // The same area serves both setup divisions, so it is sized for the longer dividend: B^2k with
  // 2k + 1 digits, or the base.
  const int nDividend = (nBase > 2 * k + 1 ? nBase : 2 * k + 1);
  std::size_t fixed = static_cast<std::size_t>(k) + (k + 2) + 2 * (k + 1) + 2 * k + (2 * k + 3) + (k + 1);
  std::size_t divisionPart = static_cast<std::size_t>(nDividend) + (nDividend + 1) + k + divisionScratch(nDividend, k);
  Scratch scratch(fixed + karatsubaScratch(k + 2) + divisionPart);
  if (!scratch.ok()) return kBigNoMemory;
  Digit* m = scratch.get();
  Digit* mu = m + k;
  Digit* x = mu + (k + 2);
  Digit* acc = x + (k + 1);
  Digit* product = acc + (k + 1);
  Digit* q2 = product + 2 * k;
  Digit* r2 = q2 + (2 * k + 3);
  Digit* karatsuba = r2 + (k + 1);
  Digit* division = karatsuba + karatsubaScratch(k + 2);
  std::memcpy(m, modulus->digits, static_cast<std::size_t>(k) * sizeof(Digit));

  // mu = floor(B^2k / m) and x = |base| mod m, both by long division.
  Digit* dividend = division;
  Digit* quotient = dividend + nDividend;
  Digit* remainder = quotient + (nDividend + 1);
  Digit* work = remainder + k;
  auto longDivide = [&](const Digit* a, int na, Digit* q, Digit* rem) {
    // divideDigits does not accept a one-digit divisor. This branch writes na quotient digits, the
    // other na - k + 1; for B^2k both come to k + 2.
    if (k == 1) {
      Word rest = 0;
      for (int i = na - 1; i >= 0; --i) {
        Word cur = (rest << kDigitBits) | a[i];
        q[i] = static_cast<Digit>(cur / m[0]);
        rest = cur % m[0];
      }
      rem[0] = static_cast<Digit>(rest);
    } else {
      divideDigits(a, na, m, k, q, rem, work);
    }
  };
  std::memset(dividend, 0, static_cast<std::size_t>(2 * k + 1) * sizeof(Digit));
  dividend[2 * k] = 1;
  longDivide(dividend, 2 * k + 1, quotient, remainder);
  std::memcpy(mu, quotient, static_cast<std::size_t>(k + 2) * sizeof(Digit));
  // mu usually has k + 1 digits and reaches k + 2 only when m is exactly B^(k-1).
  const int nMu = significant(mu, k + 2);

  std::memset(x, 0, static_cast<std::size_t>(k + 1) * sizeof(Digit));
  // A base already below the modulus is copied, as divideDigits must not get a dividend shorter
  // than its divisor.
  if (compareDigits(base->digits, nBase, m, k) < 0) {
    std::memcpy(x, base->digits, static_cast<std::size_t>(nBase) * sizeof(Digit));
  } else {
    longDivide(base->digits, nBase, quotient, remainder);
    std::memcpy(x, remainder, static_cast<std::size_t>(k) * sizeof(Digit));
  }
  if (base->sign != 0 && (significant(x, k) > 1 || x[0] != 0)) {
    // A negative base: m - (|base| mod m), unless that remainder is zero.
    Digit* negated = remainder;
    // For base -9 and modulus 7, x is 2 here and becomes 5.
    std::memcpy(negated, m, static_cast<std::size_t>(k) * sizeof(Digit));
    subtractFrom(negated, k, x, k);
    std::memcpy(x, negated, static_cast<std::size_t>(k) * sizeof(Digit));
  }
  std::memset(acc, 0, static_cast<std::size_t>(k + 1) * sizeof(Digit));
  acc[0] = 1;

  // Barrett: q3 = floor(floor(p / B^(k-1)) * mu / B^(k+1)); r = p - q3*m mod B^(k+1), then at
  // most two subtractions of m. Both partial products go straight to the word kernel.
  auto reduce = [&](Digit* out) {
    // Requires product to be below B^2k, which holds because both factors were reduced below m.
    // Dropping k - 1 digits leaves k + 1.
    const Digit* q1 = product + (k - 1);
    multiplyLow(q2, q1, k + 1, mu, nMu, k + 1 + nMu);
    const Digit* q3 = q2 + (k + 1);
    int nq3 = significant(q3, nMu);
    multiplyLow(r2, q3, nq3, m, k, k + 1);
    std::memcpy(out, product, static_cast<std::size_t>(k + 1) * sizeof(Digit));
    // A borrow out is ignored on purpose: the true difference is below 3m, which fits k + 1
    // digits, so the result modulo B^(k+1) is exact.
    subtractFrom(out, k + 1, r2, k + 1);
    while (compareDigits(out, k + 1, m, k) >= 0) subtractFrom(out, k + 1, m, k);
  };

  const int nExp = exponent->used;
  for (int i = 0; i < nExp; ++i) {
    Word d = exponent->digits[i];
    int bits = kDigitBits;
    // The top digit is read just up to its highest set bit, while lower digits need all 16 bits,
    // zeros included. Exponent 0 gives no bits at all, so acc stays 1.
    if (i == nExp - 1) {
      bits = 0;
      for (Word t = d; t != 0; t >>= 1) ++bits;
    }
    for (int bit = 0; bit < bits; ++bit) {
      if ((d & 1) != 0) {
        multiplyDigits(product, acc, k, x, k, karatsuba);
        reduce(acc);
      }
      d >>= 1;
      // The square after the last bit would not be used, so it is skipped.
      if (i != nExp - 1 || bit + 1 < bits) {
        squareDigits(product, x, k, karatsuba);
        reduce(x);
      }
    }
  }
  // The inputs are no longer needed, so result may be any one of them.
  return assign(result, acc, k, 0);
}

// Accepts leading whitespace, one sign and hex digits, and stops at the first other character. The
// value read so far is stored even then, with kBigTruncated returned: "0x1F" stores 0 because x is
// no digit. Text without digits gives zero.
int readHex(BigInt* a, const char* text) noexcept {
  if (a == nullptr || text == nullptr) return kBigInvalidArgument;
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
  int negative = 0;
  if (*p == '+' || *p == '-') {
    negative = *p == '-' ? 1 : 0;
    ++p;
  }
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  const char* start = p;
  while (nibble(*p) >= 0) ++p;
  std::size_t count = static_cast<std::size_t>(p - start);
  // Checked on the full size_t count before the narrowing to int.
  if (count / 4 + 1 > static_cast<std::size_t>(kMaxDigits)) return kBigNoMemory;
  int n = static_cast<int>((count + 3) / 4);
  if (n == 0) n = 1;
  int status = reserve(a, n, false);
  if (status != kBigOk) return status;
  // Needed because the loop below ORs nibbles in and reserve may have left old digits in place.
  std::memset(a->digits, 0, static_cast<std::size_t>(n) * sizeof(Digit));
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t position = count - 1 - i;  // nibble index from the least significant end
    // For "12345" the '1' is at position 4 and lands in digit 1, giving {0x2345, 0x0001}.
    a->digits[position / 4] = static_cast<Digit>(a->digits[position / 4] | (nibble(start[i]) << (4 * (position % 4))));
  }
  a->used = n;
  a->sign = negative;
  // Strips the digits that leading zeros in the text produced and turns "-0" into plain zero.
  normalize(a);
  return *p == '\0' ? kBigOk : kBigTruncated;
}

// Reads an unsigned value, most significant byte first: 01 02 03 becomes {0x0203, 0x0001}. A
// length of 0 gives zero, and the pointer may then be null.
int readBytesBigEndian(BigInt* a, const std::uint8_t* bytes, std::size_t length) noexcept {
  if (a == nullptr || (bytes == nullptr && length != 0)) return kBigInvalidArgument;
  if (length / 2 + 1 > static_cast<std::size_t>(kMaxDigits)) return kBigNoMemory;
  int n = static_cast<int>((length + 1) / 2);
  if (n == 0) n = 1;
  int status = reserve(a, n, false);
  if (status != kBigOk) return status;
  std::memset(a->digits, 0, static_cast<std::size_t>(n) * sizeof(Digit));
  for (std::size_t i = 0; i < length; ++i) {
    std::size_t position = length - 1 - i;
    a->digits[position / 2] = static_cast<Digit>(a->digits[position / 2] | (bytes[i] << (8 * (position % 2))));
  }
  a->used = n;
  a->sign = 0;
  normalize(a);
  return kBigOk;
}

int countBits(const BigInt* a) noexcept {
  if (a == nullptr) return kBigInvalidArgument;
  return bitLength(a->digits, a->used);
}

// Writes the magnitude in as few bytes as it needs, at the start of the buffer, and leaves the
// rest untouched; the sign is not written. {0x0203, 0x0001} has 17 bits and gives the three bytes
// 01 02 03, and zero writes nothing. A buffer that is too short is left unchanged.
int writeBytesBigEndian(const BigInt* a, std::uint8_t* buffer, std::size_t length) noexcept {
  if (a == nullptr || (buffer == nullptr && length != 0)) return kBigInvalidArgument;
  std::size_t bytes = (static_cast<std::size_t>(bitLength(a->digits, a->used)) + 7) / 8;
  if (length < bytes) return kBigTruncated;
  for (std::size_t i = 0; i < bytes; ++i) {
    std::size_t position = bytes - 1 - i;
    buffer[i] = static_cast<std::uint8_t>(a->digits[position / 2] >> (8 * (position % 2)));
  }
  return kBigOk;
}

// Right-aligns the same bytes in the full length with zeros in front: 01 02 03 in a buffer of 5
// becomes 00 00 01 02 03. Suited to fixed-width fields, since zero fills the buffer with zeros.
int writeBytesBigEndianPadded(const BigInt* a, std::uint8_t* buffer, std::size_t length) noexcept {
  if (a == nullptr || (buffer == nullptr && length != 0)) return kBigInvalidArgument;
  std::size_t bytes = (static_cast<std::size_t>(bitLength(a->digits, a->used)) + 7) / 8;
  if (length < bytes) return kBigTruncated;
  std::memset(buffer, 0, length - bytes);
  return writeBytesBigEndian(a, buffer + (length - bytes), bytes);
}

}  // namespace quor::crypto
