// In-process fixture: a kernel with the driver loaded, clients that open its devices as
// programs do (their own pid and user), agree a session key and send requests, and helpers that
// build the protocol's records.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/aes.h"
#include "protocol/driver_requests.h"
#include "kernel/kernel.h"

namespace quor::driver::test {

using Bytes = std::vector<std::uint8_t>;

// A temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string nativePath(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const Bytes& content);
Bytes readFile(const std::filesystem::path& path);
Bytes randomBytes(std::size_t size, std::uint32_t seed);

// Records of the protocol.
Bytes attachInfo(const std::string& nativePath, std::int64_t offset = 0, std::int64_t length = 0,
                 bool readOnly = false);
Bytes volumeProbe(const std::string& nativePath, std::uint64_t offset = 0);
Bytes openFileInfo(const std::string& pin, const std::string& layout);
Bytes createFileInfo(const std::string& password);
Bytes keyInfo(const Bytes& key);
Bytes le64(std::uint64_t value);
std::uint64_t readLe64(const Bytes& bytes, std::size_t offset = 0);
std::uint32_t readLe32(const Bytes& bytes, std::size_t offset = 0);

inline constexpr char kIdentityLayout[] = "01234567890123456789";

class Client {
 public:
  Client(kernel::Kernel& kernel, pid_t pid, kernel::UserIdentity user);
  ~Client();

  // Opens "\??\QuorvaneCtl" or "\??\QuorvaneDisk<n>"; returns the handle or nullptr (status in *status).
  std::shared_ptr<kernel::FileObject> open(const std::string& name, kernel::NtStatus* status = nullptr);
  std::shared_ptr<kernel::FileObject> openControl();
  std::shared_ptr<kernel::FileObject> openDisk(std::uint64_t number, kernel::NtStatus* status = nullptr);
  void close(const std::shared_ptr<kernel::FileObject>& handle);

  kernel::RequestResult control(const std::shared_ptr<kernel::FileObject>& handle, std::uint32_t code,
                                const Bytes& input = {}, std::uint32_t outputLength = 0);
  // Agrees a session key through `handle`; returns the status of the agreement.
  [[nodiscard]] kernel::NtStatus agreeKey(const std::shared_ptr<kernel::FileObject>& handle);
  // Sends the payload wrapped in an envelope under the current session key.
  kernel::RequestResult secure(const std::shared_ptr<kernel::FileObject>& handle, std::uint32_t code,
                               const Bytes& payload);
  // Sends a raw buffer as the input of a secure request (for malformed envelopes).
  kernel::RequestResult sendRawSecure(const std::shared_ptr<kernel::FileObject>& handle, std::uint32_t code,
                                      const Bytes& envelope) {
    return control(handle, code, envelope, 0);
  }
  const crypto::AesKeyPair& sessionKey() const { return key_; }

  kernel::RequestResult read(const std::shared_ptr<kernel::FileObject>& handle, std::int64_t offset,
                             std::uint32_t length);
  kernel::RequestResult write(const std::shared_ptr<kernel::FileObject>& handle, std::int64_t offset,
                              const Bytes& data);

  std::uint64_t createDisk(const std::shared_ptr<kernel::FileObject>& control);

  pid_t pid() const { return requestor_.pid; }

 private:
  kernel::Kernel& kernel_;
  kernel::Requestor requestor_;
  std::vector<std::shared_ptr<kernel::FileObject>> handles_;
  crypto::AesKeyPair key_;
};

// A kernel with the driver loaded, the runtime root pointed at a temporary directory.
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Unloads and loads the driver again (a restart of the service).
  void reload();
  void unload();
  void load();
  Client& client(pid_t pid = 4242);
  Client& clientAs(pid_t pid, kernel::UserIdentity user);

  // Creates a disk, attaches `container` and creates a volume with `password`; the disk is open.
  std::uint64_t createVolume(Client& c, const std::shared_ptr<kernel::FileObject>& control,
                             const std::filesystem::path& container, const std::string& password,
                             std::shared_ptr<kernel::FileObject>* disk);

  TempDir root_;
  std::unique_ptr<kernel::Kernel> kernel_;
  kernel::DriverObject* driver_ = nullptr;
  std::vector<std::unique_ptr<Client>> clients_;
};

}  // namespace quor::driver::test
