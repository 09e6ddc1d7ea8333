// Sector encryption and decryption throughput of the table-driven AES-128-CBC against OpenSSL's
// EVP AES-128-CBC doing the same work (512-byte sectors, each with its own vector). OpenSSL picks
// its implementation when libcrypto starts, from OPENSSL_ia32cap, so each reference runs in a
// child process of this program with that variable set.
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

Figures runOpenssl(std::size_t size, int repeats) {
  auto plain = makePlaintext(size);
  std::vector<std::uint8_t> cipher(size), back(size);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(enc, EVP_aes_128_cbc(), nullptr, kKey, nullptr);
  EVP_DecryptInit_ex(dec, EVP_aes_128_cbc(), nullptr, kKey, nullptr);
  EVP_CIPHER_CTX_set_padding(enc, 0);
  EVP_CIPHER_CTX_set_padding(dec, 0);
  auto pass = [&](EVP_CIPHER_CTX* ctx, const std::vector<std::uint8_t>& in, std::vector<std::uint8_t>& out) {
    std::uint8_t iv[16];
    for (std::size_t off = 0; off < size; off += kSectorSize) {
      referenceIv(off, iv);
      int n = 0;
      EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1);
      EVP_CipherUpdate(ctx, out.data() + off, &n, in.data() + off, static_cast<int>(kSectorSize));
    }
  };
  Figures f;
  double mib = static_cast<double>(size) / (1 << 20);
  f.encryptMiBs = mib / quor::bench::bestOf(repeats, [&] { pass(enc, plain, cipher); });
  f.decryptMiBs = mib / quor::bench::bestOf(repeats, [&] { pass(dec, cipher, back); });
  f.cipherSum = fnv(cipher);
  f.plainSum = fnv(back);
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  return f;
}

Figures runOurs(std::size_t size, int repeats) {
  auto plain = makePlaintext(size);
  std::vector<std::uint8_t> cipher(size), back(size);
  quor::crypto::AesKeyPair pair;
  quor::crypto::setKey(pair, kKey, sizeof kKey);
  Figures f;
  double mib = static_cast<double>(size) / (1 << 20);
  f.encryptMiBs = mib / quor::bench::bestOf(repeats, [&] {
    quor::crypto::encryptSectors(pair.encrypt, 0, plain.data(), cipher.data(), size);
  });
  f.decryptMiBs = mib / quor::bench::bestOf(repeats, [&] {
    quor::crypto::decryptSectors(pair.decrypt, 0, cipher.data(), back.data(), size);
  });
  f.cipherSum = fnv(cipher);
  f.plainSum = fnv(back);
  if (f.plainSum != fnv(plain)) {
    std::fprintf(stderr, "bench_crypto_sector: decryption did not restore the plaintext\n");
    std::exit(1);
  }
  return f;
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
  int repeats = quick ? 2 : 5;
  if (quor::bench::hasFlag(argc, argv, "--reference")) {
    Figures f = runOpenssl(size, repeats);
    std::printf("%.3f %.3f %llu %llu\n", f.encryptMiBs, f.decryptMiBs,
                static_cast<unsigned long long>(f.cipherSum), static_cast<unsigned long long>(f.plainSum));
    return 0;
  }

  Figures ours = runOurs(size, repeats);
  std::printf("sector cipher, %zu MiB of 512-byte sectors, best of %d\n", size >> 20, repeats);
  std::printf("  quorvane table AES:   encrypt %8.1f MiB/s   decrypt %8.1f MiB/s\n", ours.encryptMiBs,
              ours.decryptMiBs);
  struct Reference {
    const char* label;
    const char* mask;
  } references[] = {
      // AES-NI and PCLMULQDQ off, as asked of the table path; SSSE3 stays, so OpenSSL may take
      // its vector-permute AES here.
      {"openssl, AES-NI off", "~0x200000200000000"},
      // SSSE3 off too: OpenSSL's own table-driven AES.
      {"openssl, AES-NI+SSSE3 off", "~0x200020200000000"},
      {"openssl, AES-NI on", nullptr},
  };
  int failures = 0;
  for (const auto& ref : references) {
    Figures theirs;
    if (!runChild(argv[0], ref.mask, quick, theirs)) {
      std::printf("  %-26s reference run failed\n", ref.label);
      ++failures;
      continue;
    }
    bool same = theirs.cipherSum == ours.cipherSum && theirs.plainSum == ours.plainSum;
    std::printf("  %-26s encrypt %8.1f MiB/s   decrypt %8.1f MiB/s   ratio ours/theirs: encrypt %.2f  decrypt %.2f%s\n",
                ref.label, theirs.encryptMiBs, theirs.decryptMiBs, ours.encryptMiBs / theirs.encryptMiBs,
                ours.decryptMiBs / theirs.decryptMiBs, same ? "" : "  (OUTPUT DIFFERS)");
    if (!same) ++failures;
  }
  return failures == 0 ? 0 : 1;
}
