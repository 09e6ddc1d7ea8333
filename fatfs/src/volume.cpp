// The volume's operations; the engine behind them is being built.
#include "fatfs/volume.h"

#include <cerrno>

namespace quor::fat {

struct Volume::Impl {};

Volume::Volume(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Volume::~Volume() = default;

int Volume::open(SectorDevice&, const VolumeOptions&, std::unique_ptr<Volume>&) { return -ENOSYS; }
std::string Volume::label() const { return {}; }
int Volume::statfs(struct statvfs&) { return -ENOSYS; }
int Volume::lookup(Ino, std::string_view, Attr&) { return -ENOSYS; }
void Volume::forget(Ino, std::uint64_t) {}
int Volume::getattr(Ino, Attr&) { return -ENOSYS; }
int Volume::readdir(Ino, std::uint64_t, const DirEmitter&) { return -ENOSYS; }
int Volume::create(Ino, std::string_view, mode_t, Attr&) { return -ENOSYS; }
int Volume::mkdir(Ino, std::string_view, mode_t, Attr&) { return -ENOSYS; }
int Volume::unlink(Ino, std::string_view) { return -ENOSYS; }
int Volume::rmdir(Ino, std::string_view) { return -ENOSYS; }
int Volume::rename(Ino, std::string_view, Ino, std::string_view, unsigned) { return -ENOSYS; }
int Volume::read(Ino, std::uint64_t, std::span<std::byte>, std::size_t&) { return -ENOSYS; }
int Volume::write(Ino, std::uint64_t, std::span<const std::byte>) { return -ENOSYS; }
int Volume::truncate(Ino, std::uint64_t) { return -ENOSYS; }
int Volume::setTimes(Ino, const timespec*, const timespec*) { return -ENOSYS; }
int Volume::setAttributes(Ino, std::uint8_t) { return -ENOSYS; }
int Volume::fsync(Ino, bool) { return -ENOSYS; }
int Volume::syncAll() { return -ENOSYS; }

}  // namespace quor::fat
