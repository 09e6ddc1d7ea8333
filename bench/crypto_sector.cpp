// Sector encryption and decryption throughput of every path of the sector cipher this processor
// runs (table-driven, AES-NI, VAES) against OpenSSL's EVP AES-128-CBC doing the same work
// (512-byte sectors, each with its own vector, one EVP call per sector). OpenSSL with its AES
// instructions runs in this process, in turns with our paths; OpenSSL picks its implementation
// when libcrypto starts, from OPENSSL_ia32cap, so the references without them run in a child
// process of this program with that variable set.
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "crypto/sector_cipher.h"
#include "crypto/bench_util.h"

extern char** environ;

namespace {

using quor::crypto::kSectorSize;

constexpr std::size_t kFullBytes = std::size_t{64} << 20;
constexpr std::size_t kQuickBytes = std::size_t{8} << 20;

std::vector<std::uint8_t> makePlaintext(std::size_t size) {
  std::vector<std::uint8_t> data(size);
  std::mt19937_64 rng(1);
  for (std::size_t i = 0; i < size; i += 8) {
    std::uint64_t v = rng();
    std::memcpy(data.data() + i, &v, 8);
  }
  return data;
}

const std::uint8_t kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                               0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

std::uint64_t fnv(const std::vector<std::uint8_t>& data) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::uint8_t b : data) h = (h ^ b) * 1099511628211ull;
  return h;
}

struct Figures {
  double encryptMiBs = 0;
  double decryptMiBs = 0;
  std::uint64_t cipherSum = 0;
  std::uint64_t plainSum = 0;
};

void referenceIv(std::uint64_t offset, std::uint8_t iv[16]) {
  static const char kHex[] = "0123456789ABCDEF";
  char text[16];
  int n = 0;
  do {
    text[n++] = kHex[offset & 15];
    offset >>= 4;
  } while (offset != 0);
  std::memset(iv, 0, 16);
  for (int i = 0; i < n; ++i) iv[i] = static_cast<std::uint8_t>(text[n - 1 - i]);
}

// One implementation under test: a pass of encryption and one of decryption over whole buffers.
struct Contestant {
  std::string label;
  std::function<void(const std::uint8_t* in, std::uint8_t* out, std::size_t size)> encrypt;
  std::function<void(const std::uint8_t* in, std::uint8_t* out, std::size_t size)> decrypt;
  Figures figures;
};

// OpenSSL the way a per-sector caller uses it: one EVP call per sector with that sector's vector.
class OpensslSectors {
 public:
  OpensslSectors() {
    EVP_EncryptInit_ex(enc_, EVP_aes_128_cbc(), nullptr, kKey, nullptr);
    EVP_DecryptInit_ex(dec_, EVP_aes_128_cbc(), nullptr, kKey, nullptr);
    EVP_CIPHER_CTX_set_padding(enc_, 0);
    EVP_CIPHER_CTX_set_padding(dec_, 0);
  }
  ~OpensslSectors() {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
  }
  OpensslSectors(const OpensslSectors&) = delete;
  OpensslSectors& operator=(const OpensslSectors&) = delete;
  void encrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t size) { pass(enc_, in, out, size); }
  void decrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t size) { pass(dec_, in, out, size); }

 private:
  static void pass(EVP_CIPHER_CTX* ctx, const std::uint8_t* in, std::uint8_t* out, std::size_t size) {
    std::uint8_t iv[16];
    for (std::size_t off = 0; off < size; off += kSectorSize) {
      referenceIv(off, iv);
      int n = 0;
      EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1);
      EVP_CipherUpdate(ctx, out + off, &n, in + off, static_cast<int>(kSectorSize));
    }
  }
  EVP_CIPHER_CTX* enc_ = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec_ = EVP_CIPHER_CTX_new();
};

// The contestants take turns within each repeat, so that a change in the machine's load (it is
// shared) affects all of them alike, and each repeat times a 1 MiB slice, short enough that most
// samples run without being preempted; each keeps its best time. A pass over the whole buffer
// afterwards gives the checksums that show all of them compute the same bytes.
void race(std::vector<Contestant>& contestants, std::size_t size, int repeats) {
  constexpr std::size_t kSlice = std::size_t{1} << 20;
  const auto plain = makePlaintext(size);
  std::vector<std::uint8_t> cipher(size), back(size);
  const double mib = static_cast<double>(kSlice) / (1 << 20);
  for (auto& c : contestants) c.figures = Figures{};
  for (int r = 0; r < repeats; ++r) {
    for (auto& c : contestants) {
      const double encryptSeconds = quor::bench::bestOf(1, [&] { c.encrypt(plain.data(), cipher.data(), kSlice); });
      const double decryptSeconds = quor::bench::bestOf(1, [&] { c.decrypt(cipher.data(), back.data(), kSlice); });
      c.figures.encryptMiBs = std::max(c.figures.encryptMiBs, mib / encryptSeconds);
      c.figures.decryptMiBs = std::max(c.figures.decryptMiBs, mib / decryptSeconds);
    }
  }
  for (auto& c : contestants) {
    c.encrypt(plain.data(), cipher.data(), size);
    c.decrypt(cipher.data(), back.data(), size);
    c.figures.cipherSum = fnv(cipher);
    c.figures.plainSum = fnv(back);
    if (c.figures.plainSum != fnv(plain)) {
      std::fprintf(stderr, "bench_crypto_sector: %s did not restore the plaintext\n", c.label.c_str());
      std::exit(1);
    }
  }
}

// Runs this program again as an OpenSSL reference with the given capability mask (null: none).
bool runChild(const char* self, const char* ia32cap, bool quick, Figures& out) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "OPENSSL_ia32cap=", 16) != 0) env.emplace_back(*e);
  }
  if (ia32cap != nullptr) env.push_back(std::string("OPENSSL_ia32cap=") + ia32cap);
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string refArg = "--reference";
  std::string quickArg = "--quick";
  std::vector<char*> args = {const_cast<char*>(self), refArg.data()};
  if (quick) args.push_back(quickArg.data());
  args.push_back(nullptr);

  int fds[2];
  if (pipe(fds) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    execve("/proc/self/exe", args.data(), envp.data());
    _exit(127);
  }
  close(fds[1]);
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  unsigned long long c = 0, p = 0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(text.c_str(), "%lf %lf %llu %llu", &out.encryptMiBs, &out.decryptMiBs, &c, &p) != 4) {
    return false;
  }
  out.cipherSum = c;
  out.plainSum = p;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = quor::bench::hasFlag(argc, argv, "--quick");
  std::size_t size = quick ? kQuickBytes : kFullBytes;
  int repeats = quick ? 25 : 100;
  OpensslSectors openssl;
  if (quor::bench::hasFlag(argc, argv, "--reference")) {
    std::vector<Contestant> alone;
    alone.push_back(
        {"openssl", [&](auto... a) { openssl.encrypt(a...); }, [&](auto... a) { openssl.decrypt(a...); }, {}});
    race(alone, size, repeats);
    const Figures& f = alone[0].figures;
    std::printf("%.3f %.3f %llu %llu\n", f.encryptMiBs, f.decryptMiBs, static_cast<unsigned long long>(f.cipherSum),
                static_cast<unsigned long long>(f.plainSum));
    return 0;
  }

  using quor::crypto::AesPath;
  quor::crypto::AesKeyPair pair;
  quor::crypto::setKey(pair, kKey, sizeof kKey);
  // OpenSSL in this process runs with the capabilities it found at start: all of them unless
  // OPENSSL_ia32cap says otherwise.
  const bool opensslMasked = std::getenv("OPENSSL_ia32cap") != nullptr;
  std::vector<Contestant> contestants;
  contestants.push_back({opensslMasked ? "openssl, OPENSSL_ia32cap as set" : "openssl, AES-NI on",
                         [&](auto... a) { openssl.encrypt(a...); },
                         [&](auto... a) { openssl.decrypt(a...); },
                         {}});
  for (AesPath path : {AesPath::table, AesPath::aesNi, AesPath::vaes512}) {
    if (!quor::crypto::aesPathAvailable(path)) continue;
    contestants.push_back(
        {std::string("quorvane ") + quor::crypto::describe(path),
         [&pair, path](const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
           if (quor::crypto::encryptSectors(path, pair.encrypt, 0, in, out, n) != quor::crypto::SectorStatus::ok) {
             std::abort();
           }
         },
         [&pair, path](const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
           if (quor::crypto::decryptSectors(path, pair.decrypt, 0, in, out, n) != quor::crypto::SectorStatus::ok) {
             std::abort();
           }
         },
         {}});
  }
  race(contestants, size, repeats);
  const Contestant& opensslOn = contestants[0];

  std::printf("sector cipher, 512-byte sectors: best of %d turns over 1 MiB, output checked over %zu MiB\n", repeats,
              size >> 20);
  int failures = 0;
  auto line = [&](const Contestant& c, const Figures* against, const char* againstLabel) {
    std::printf("  %-34s encrypt %8.1f MiB/s   decrypt %8.1f MiB/s", c.label.c_str(), c.figures.encryptMiBs,
                c.figures.decryptMiBs);
    if (against != nullptr) {
      std::printf("   ratio vs %s: encrypt %.2f  decrypt %.2f", againstLabel,
                  c.figures.encryptMiBs / against->encryptMiBs, c.figures.decryptMiBs / against->decryptMiBs);
    }
    std::printf("\n");
  };
  line(opensslOn, nullptr, nullptr);
  for (std::size_t i = 1; i < contestants.size(); ++i) {
    line(contestants[i], &opensslOn.figures, "openssl AES-NI");
    if (contestants[i].figures.cipherSum != opensslOn.figures.cipherSum ||
        contestants[i].figures.plainSum != opensslOn.figures.plainSum) {
      std::printf("  OUTPUT DIFFERS: %s against openssl\n", contestants[i].label.c_str());
      ++failures;
    }
  }

  // OpenSSL without its AES instructions runs in a child process with the capability mask set,
  // measured on its own (not in turns), against the table path of this run.
  struct Reference {
    const char* label;
    const char* mask;
  } references[] = {
      // AES-NI and PCLMULQDQ off; SSSE3 stays, so OpenSSL may take its vector-permute AES here.
      {"openssl, AES-NI off", "~0x200000200000000"},
      // SSSE3 off too: OpenSSL's own table-driven AES.
      {"openssl, AES-NI+SSSE3 off", "~0x200020200000000"},
  };
  const Contestant& table = contestants[1];
  for (const auto& ref : references) {
    Figures theirs;
    if (!runChild(argv[0], ref.mask, quick, theirs)) {
      std::printf("  %-34s reference run failed\n", ref.label);
      ++failures;
      continue;
    }
    const bool same = theirs.cipherSum == table.figures.cipherSum && theirs.plainSum == table.figures.plainSum;
    std::printf("  %-34s encrypt %8.1f MiB/s   decrypt %8.1f MiB/s   ratio table/this: encrypt %.2f  decrypt %.2f%s\n",
                ref.label, theirs.encryptMiBs, theirs.decryptMiBs, table.figures.encryptMiBs / theirs.encryptMiBs,
                table.figures.decryptMiBs / theirs.decryptMiBs, same ? "" : "  (OUTPUT DIFFERS)");
    if (!same) ++failures;
  }

  const AesPath inUse = quor::crypto::activeAesPath();
  for (const auto& c : contestants) {
    if (c.label != std::string("quorvane ") + quor::crypto::describe(inUse)) continue;
    const double encrypt = c.figures.encryptMiBs / opensslOn.figures.encryptMiBs;
    const double decrypt = c.figures.decryptMiBs / opensslOn.figures.decryptMiBs;
    std::printf("  path in use: %s; vs openssl AES-NI: encrypt %.2f (goal 3.00)  decrypt %.2f (goal 1.00): %s\n",
                quor::crypto::describe(inUse), encrypt, decrypt, encrypt >= 3.0 && decrypt >= 1.0 ? "met" : "missed");
  }
  return failures == 0 ? 0 : 1;
}
