/*
 * Checks whether a new storage can be made at a path, and builds one on a thread of its own. A
 * derived constructor resumes the thread, run() calls that class's work(), and work() prepares the
 * container, attaches it to the disk, creates the volume with the password and calls format() for
 * the FAT file system. Failures travel as QuorError up to run(), which hands the message to the
 * sink. The sink and the disk are held by reference and must outlive the task. The ISO size
 * helpers serve both the notes for the user and the image task's own check.
 */
#include "app/creation_task.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "app/command_line.h"

#include "quor/client/driver_codes.h"
#include "quor/client/quor_error.h"
#include "quor/client/random_filler.h"
#include "quor/client/file_utils.h"
#include "quor/imaging/autorun_file.h"
#include "quor/imaging/fat_formatter.h"
#include "quor/imaging/iso_builder.h"
#include "quor/platform/files.h"
#include "quor/platform/runtime_root.h"
#include "quor/platform/utf.h"
#include "quor/platform/win_error.h"
#include "base/sector.h"

namespace quor::app {

namespace {

constexpr std::uint64_t kFileBlock = 65536;
// A container is its owner's alone: a copy that others could read is one they could try PINs on.
constexpr mode_t kContainerMode = 0600;

// Opens a container file for writing from its start. A file that was there before becomes a new
// container as well, so it gets a new container's mode: the open's mode applies only to a file it
// creates.
int openNewContainer(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, kContainerMode);
  if (fd < 0) throw client::QuorError(platform::lastErrorFromErrno());
  if (::fchmod(fd, kContainerMode) != 0) {
    // errno is saved before close(), which may overwrite it.
    const std::int32_t error = platform::lastErrorFromErrno();
    ::close(fd);
    throw client::QuorError(error);
  }
  return fd;
}

constexpr std::uint64_t kSector = base::kSectorSize;

std::uint64_t roundDown(std::uint64_t size, std::uint64_t unit) {
  // A size below one unit is kept instead of becoming zero: with a unit of 65536, 200000 gives
  // 196608 but 1000 stays 1000.
  return size > unit && size % unit != 0 ? size - size % unit : size;
}

// 0 or the errno of the failed write.
int writeAll(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    // pwrite may take only part of the data, so the loop advances by what was written and goes on
    // from there.
    const ssize_t n = pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Without this, a write that makes no progress would repeat forever; it is reported as a full
    // disk.
    if (n == 0) return ENOSPC;
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return 0;
}

// Holds the volume locked while it is formatted, so no file system mounts it half-written; a
// failure on the way unlocks it when the guard goes.
class VolumeLock {
 public:
  explicit VolumeLock(client::DiskDevice& disk) : disk_(disk) { disk_.lockVolume(); }
  ~VolumeLock() {
    if (!locked_) return;
    // An exception must not leave a destructor: during unwinding it would end the program.
    try {
      disk_.unlockVolume();
    } catch (const client::QuorError&) {
      // The handle's close releases the lock as well.
    }
  }
  VolumeLock(const VolumeLock&) = delete;
  VolumeLock& operator=(const VolumeLock&) = delete;
  void unlock() {
    // Cleared before the call, so that the destructor does not try a second time when
    // unlockVolume() throws.
    locked_ = false;
    disk_.unlockVolume();
  }

 private:
  client::DiskDevice& disk_;
  bool locked_ = true;
};

}  // namespace

LocationCheck checkLocation(client::ControlDevice& control, const std::u16string& path, bool wholeDevice) {
  LocationCheck check;
  const auto online = [&] {
    check.verdict = LocationVerdict::Online;
    check.message = u"Specified location is already used as Quorvane Zudedud Vidavez \n\n" + path +
                    u"\n\nCannot use specified location because associated Quorvane Zudedud Vidavez is online";
    return check;
  };
  if (wholeDevice) return control.findDiskByPath(path) != client::kNoDisk ? online() : check;

  const std::string file = platform::localPath(path);
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) {
    // Nothing there: the folder must take a new file, or the system's reason is the answer.
    const std::u16string folder = client::splitPath(path).first;
    // A bare file name has no folder part and is checked against the current folder.
    const std::string local = platform::localPath(folder.empty() ? u"." : folder);
    // Creating an entry in a folder takes both write and search permission on it.
    if (::access(local.c_str(), W_OK | X_OK) != 0) {
      check.verdict = LocationVerdict::NoAccess;
      check.message = platform::utf8ToUtf16(client::formatWindowsError(platform::lastErrorFromErrno()));
    }
    return check;
  }
  if (S_ISDIR(info.st_mode)) {
    check.verdict = LocationVerdict::Folder;
    return check;
  }
  // Asked before the access test, so that an open container is reported as online whatever its
  // permissions are.
  if (control.findDiskByPath(path) != client::kNoDisk) return online();
  if (::access(file.c_str(), R_OK | W_OK) != 0) {
    check.verdict = LocationVerdict::NoAccess;
    check.message = u"Specified location is used by another program\n\n" + path +
                    u"\n\nCannot use specified location while access denied";
    return check;
  }
  check.verdict = LocationVerdict::Existing;
  check.message = u"Specified file exists\n\n" + path + u"\n\nIt will be overwritten if you continue";
  return check;
}

// Does no I/O; it only sets where the next write() goes.
std::uint64_t DiskWriter::seek(std::uint64_t offset) {
  position_ = offset;
  return position_;
}

void DiskWriter::write(const void* data, std::size_t size) {
  const platform::IoResult result =
      handle_.write(static_cast<std::int64_t>(position_), {static_cast<const std::uint8_t*>(data), size});
  if (!result.succeeded()) throw client::QuorError(result.error);
  // A short write is an error here, not continued as in writeAll(). position_ moves only after a
  // complete write.
  if (result.bytesReturned != size) throw client::QuorError(platform::ERROR_WRITE_FAULT);
  position_ += size;
}

// Starts no work itself: each derived constructor calls resume() in its body, when its members
// exist and work() resolves to its override.
CreationTask::CreationTask(ProgressSink& sink, client::DiskDevice& disk, std::string password, std::u16string path,
                           std::uint64_t size, std::u16string name)
    : client::Thread(true),
      sink_(sink),
      disk_(disk),
      password_(std::move(password)),
      path_(std::move(path)),
      size_(size),
      name_(std::move(name)) {}

CreationTask::~CreationTask() {
  stop();
  // explicit_bzero is not optimised away as a plain memset before destruction could be. It must
  // follow stop(), because work() uses the password.
  explicit_bzero(password_.data(), password_.size());
}

void CreationTask::stop() {
  if (!finished()) terminate(platform::ERROR_OPERATION_ABORTED);
  join();
}

// The wait comes first, so a cancellation made while the task was suspended is seen as soon as it
// resumes.
bool CreationTask::mayContinue() { return suspensionPoint() && !sink_.cancelled(); }

std::uint32_t CreationTask::run() {
  try {
    work();
    // work() also returns normally when mayContinue() told it to end, so a plain return is not yet
    // a success.
    if (!stopRequested() && !sink_.cancelled()) sink_.done(true, {});
  } catch (const client::QuorError& error) {
    // A stopped task's owner is going away with its sink.
    if (!stopRequested()) sink_.done(false, error.wideMessage());
  }
  return 0;
}

void CreationTask::format(bool quick) {
  class TaskProgress : public imaging::FormatProgress {
   public:
    explicit TaskProgress(CreationTask& task) : task_(task) {}
    bool onProgress(std::uint64_t bytesWritten) override {
      // The formatter counts bytes, while the sink was told in begin() to expect sectors.
      task_.sink_.progress(bytesWritten / kSector);
      return task_.mayContinue();
    }

   private:
    CreationTask& task_;
  };

  VolumeLock lock(disk_);
  // The file system must fit the disk the driver presents, so its length is used and not size_,
  // which is the size asked for the whole container.
  const std::int64_t length = disk_.partitionLength();
  imaging::FatFormatter formatter;
  formatter.setup(static_cast<std::uint64_t>(length), name_);
  TaskProgress progress(*this);
  // A quick format reports nothing and has no progress object through which mayContinue() would be
  // polled.
  if (!quick) {
    sink_.begin(formatter.totalSectors(), kSector);
    formatter.setProgress(&progress);
  }
  DiskWriter writer(disk_.handle());
  formatter.format(writer, 0, quick);
  // Flushed while the volume is still locked, so that a failed flush is reported before anything
  // can mount the result.
  const platform::IoResult flushed = disk_.handle().flush();
  if (!flushed.succeeded()) throw client::QuorError(flushed.error);
  // Unlocking here lets a failure reach run(); the guard's destructor would swallow it.
  lock.unlock();
}

VolumeFileTask::VolumeFileTask(ProgressSink& sink, client::DiskDevice& disk, std::string password, std::u16string path,
                               std::uint64_t size, std::u16string name)
    : CreationTask(sink, disk, std::move(password), std::move(path), roundDown(size, kFileBlock), std::move(name)) {
  resume();
}

VolumeFileTask::~VolumeFileTask() { stop(); }

void VolumeFileTask::work() {
  // A size below one block gives zero units, yet the loop still writes one short block; the
  // disk-full test therefore checks units before dividing.
  const std::uint64_t units = size_ / kFileBlock;
  std::vector<std::uint8_t> buffer(kFileBlock);
  const std::string file = platform::localPath(path_);
  const int fd = openNewContainer(file);

  sink_.begin(units, kFileBlock);
  std::uint64_t blocks = 0;
  std::uint64_t written = 0;
  std::uint64_t remaining = size_;
  while (remaining > 0) {
    if (!mayContinue()) {
      ::close(fd);
      return;
    }
    client::RandomFiller::fill(buffer.data(), buffer.size());
    // Shorter than a block only when the whole file is, since larger sizes were rounded down to
    // whole blocks.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kFileBlock, remaining));
    if (const int err = writeAll(fd, buffer.data(), n, written); err != 0) {
      const std::int32_t code = platform::windowsErrorFromErrno(err);
      // The integer percentage must exceed 90: of 1000 blocks, 909 give 90 and do not qualify, 910
      // give 91 and do. Below that, or when the answer is no, the task fails with the disk-full
      // error.
      const bool mostlyThere = units > 0 && blocks * 100 / units > 90;
      if (code == platform::ERROR_DISK_FULL && mostlyThere && sink_.confirm(kDiskFullQuestion, kDiskFullCaption)) {
        // The volume ends after the last whole block; a torn block must not count as sectors.
        if (ftruncate(fd, static_cast<off_t>(written)) != 0) {
          const std::int32_t truncateError = platform::lastErrorFromErrno();
          ::close(fd);
          throw client::QuorError(truncateError);
        }
        // The shortened file goes on through the sync and volume creation below like a complete
        // one.
        break;
      }
      ::close(fd);
      throw client::QuorError(code);
    }
    ++blocks;
    written += n;
    sink_.progress(blocks);
    remaining -= n;
  }
  const bool synced = fsync(fd) == 0;
  // Saved before close() can change errno. The file is closed in either case, and a failed sync
  // takes precedence over a failed close.
  const std::int32_t syncError = synced ? 0 : platform::lastErrorFromErrno();
  if (::close(fd) != 0 && synced) throw client::QuorError(platform::lastErrorFromErrno());
  if (!synced) throw client::QuorError(syncError);

  disk_.attach(path_, false, 0, 0);
  disk_.createWithPassword(password_, name_);
  // A quick format is enough, because the loop above has already filled the file with random
  // bytes.
  format(true);
}

DeviceTask::DeviceTask(ProgressSink& sink, client::ControlDevice& control, client::DiskDevice& disk,
                       std::string password, std::u16string path, std::uint64_t size, std::u16string name)
    : CreationTask(sink, disk, std::move(password), std::move(path), roundDown(size, kSector), std::move(name)),
      control_(control) {
  resume();
}

DeviceTask::~DeviceTask() { stop(); }

void DeviceTask::work() {
  control_.invalidateVolume(path_);
  disk_.attach(path_, false, 0, 0);
  disk_.createWithPassword(password_, name_);
  // Nothing has written the device's data area yet, so the full format does it, and it is also
  // this task's source of progress and its cancellation point.
  format(false);
}

namespace {

// Rounds up: with sectors of 2048 bytes, 2049 bytes take two and 0 bytes take none.
std::uint64_t sectorsOf(std::uint64_t bytes) { return (bytes + imaging::kIsoSectorSize - 1) / imaging::kIsoSectorSize; }

}  // namespace

namespace {

// The smallest volume an image is made with: room for the volume's header and a FAT file system
// that holds a few files.
constexpr std::uint64_t kSmallestImageVolume = std::uint64_t{1} << 20;
// The primary and terminating descriptors, path tables and root folder, with room to spare.
constexpr std::uint64_t kIsoRecordSectors = 32;

// Line ends become CR LF, and the cast keeps one byte per character, so the text has to be ASCII.
// The overhead calculation and work() both call this, so the size counted is the size written.
std::string isoAutorunText() {
  std::string text;
  for (char16_t c : travelerAutorunText(u"quordisk.vol")) {
    if (c == u'\n') text += '\r';
    text += static_cast<char>(c);
  }
  return text;
}

}  // namespace

std::uint64_t isoImageOverhead(std::uint64_t travelerBytes) {
  // With sectors of 2048 bytes, a traveler of 100000 bytes counts as 49 sectors, to which the
  // autorun text's sectors and the fixed reserve are added.
  return (sectorsOf(isoAutorunText().size()) + sectorsOf(travelerBytes) + kIsoRecordSectors) * imaging::kIsoSectorSize;
}

std::uint64_t smallestIsoImageSize(std::uint64_t travelerBytes) {
  return isoImageOverhead(travelerBytes) + kSmallestImageVolume;
}

// Uses the functions that work() checks against, so the sizes quoted are the ones enforced.
std::u16string isoSizeNote(std::uint64_t travelerBytes) {
  return u"The traveler program takes " + client::formatSize(isoImageOverhead(travelerBytes), true) +
         u" of an ISO image; the smallest image is " + client::formatSize(smallestIsoImageSize(travelerBytes), true) +
         u".";
}

std::u16string travelerProgramPath(const std::u16string& programFolder) {
  if (!programFolder.empty() && programFolder.back() != u'/') return programFolder + u"/quortravel";
  return programFolder + u"quortravel";
}

std::u16string travelerAutorunText(const std::u16string& vidavezPath) {
  const std::u16string directory = client::splitPath(vidavezPath).first;
  std::u16string traveler = directory + u"quortravel.exe";
  std::u16string volume = vidavezPath;
  if (vidavezPath.size() >= 2 && vidavezPath[1] == u':') {
    // Drops the drive, colon and separator, so D:\box\a.vol leaves box\a.vol. The length test
    // matters because substr(3) throws on a string shorter than three characters.
    traveler = traveler.size() > 3 ? traveler.substr(3) : std::u16string();
    volume = volume.size() > 3 ? volume.substr(3) : std::u16string();
  }
  imaging::DosDevicesFolders drives(platform::runtimeDirectory() + "/dosdevices");
  imaging::AutorunFile autorun(drives);
  autorun.entries()[u"icon"] = u"\"" + traveler + u",-2\"";
  // The serialised command line: positional arguments first, then the options, each followed by
  // a space.
  autorun.entries()[u"open"] = quoteArgument(traveler) + u" " + quoteArgument(volume) + u" -hidegui -travelmode ";
  autorun.entries()[u"label"] = u"Quorvane Box";
  autorun.entries()[u"action"] = u"Mount Quorvane Disk";
  return autorun.compose();
}

IsoImageTask::IsoImageTask(ProgressSink& sink, client::DiskDevice& disk, std::string password, std::u16string path,
                           std::uint64_t size, std::u16string name, std::u16string travelerProgram)
    : CreationTask(sink, disk, std::move(password), std::move(path), size, std::move(name)),
      travelerProgram_(std::move(travelerProgram)) {
  // Comes after travelerProgram_ is initialised, since work() reads it on the other thread.
  resume();
}

IsoImageTask::~IsoImageTask() { stop(); }

void IsoImageTask::work() {
  const std::string autorunText = isoAutorunText();
  const std::vector<std::uint8_t> traveler = client::readWholeFile(travelerProgram_);

  std::tm now{};
  const std::time_t seconds = std::time(nullptr);
  localtime_r(&seconds, &now);

  const std::uint64_t overhead = isoImageOverhead(traveler.size());
  // Also keeps the unsigned subtraction below from wrapping round.
  if (size_ < smallestIsoImageSize(traveler.size())) {
    throw client::QuorError(platform::utf8ToUtf16(kInvalidImageSizeText) + isoSizeNote(traveler.size()));
  }
  // The volume gets what remains in whole sectors: of 5000000 bytes left, 2441 sectors of 2048
  // bytes make 4999168.
  const std::uint64_t volumeSize = (size_ - overhead) / imaging::kIsoSectorSize * imaging::kIsoSectorSize;

  // These locals own the entries; the tree and the builder get raw pointers and a reference, so
  // the entries must live until build() has run.
  auto root = imaging::IsoEntry::rootDirectory();
  auto autorunEntry = imaging::IsoEntry::file(u"Autorun.inf", autorunText.size());
  auto travelerEntry = imaging::IsoEntry::file(u"quortravel.exe", traveler.size());
  auto volumeEntry = imaging::IsoEntry::file(u"quordisk.vol", volumeSize);
  for (imaging::IsoEntry* entry : {root.get(), autorunEntry.get(), travelerEntry.get(), volumeEntry.get()})
    entry->setTime(now);
  root->addChild(autorunEntry.get());
  root->addChild(travelerEntry.get());
  root->addChild(volumeEntry.get());
  imaging::FSBuilder builder(*root);
  builder.setVolumeId(name_);
  // Must precede the marker, which needs the volume's byte offset, and the reads of the image size
  // and the extents.
  builder.allocate();
  // The last check before the output is opened: a refusal up to here leaves an existing file at
  // the path untouched.
  if (builder.imageSize() > size_) throw client::QuorError(platform::utf8ToUtf16(kInvalidImageSizeText));
  const std::string marker = imaging::makeIsoMarker(volumeEntry->byteOffset(), volumeSize);
  builder.setApplicationUse(marker.data(), marker.size());

  const std::uint32_t totalSectors = builder.totalSectors();
  sink_.begin(totalSectors, imaging::kIsoSectorSize);
  const std::string file = platform::localPath(path_);
  const int fd = openNewContainer(file);
  std::vector<std::uint8_t> block(imaging::kIsoSectorSize);
  std::uint64_t sector = 0;
  int error = 0;
  // One pass covers the image: the autorun text and the traveler go to their extents, and other
  // sectors get random bytes, which also serve as the volume's initial content.
  while (sector < totalSectors && error == 0) {
    if (!mayContinue()) {
      ::close(fd);
      return;
    }
    const std::uint64_t offset = sector * imaging::kIsoSectorSize;
    std::uint64_t length = imaging::kIsoSectorSize;
    if (sector == autorunEntry->extent()) {
      error = writeAll(fd, reinterpret_cast<const std::uint8_t*>(autorunText.data()), autorunText.size(), offset);
      length = autorunText.size();
    } else if (sector == travelerEntry->extent() && !traveler.empty()) {
      // The whole program is written in one call, so mayContinue() is not asked again until it is
      // done.
      error = writeAll(fd, traveler.data(), traveler.size(), offset);
      length = traveler.size();
    } else {
      client::RandomFiller::fill(block.data(), block.size());
      error = writeAll(fd, block.data(), block.size(), offset);
    }
    // Steps over what was just written: 5000 bytes take three sectors of 2048. The minimum of one
    // keeps the loop moving when the length is zero.
    sector += std::max<std::uint64_t>(1, sectorsOf(length));
    sink_.progress(sector);
  }
  // Sets the exact length, since a file's last write may end inside a sector. Later steps keep the
  // first error, and close() runs regardless.
  if (error == 0 && ftruncate(fd, static_cast<off_t>(builder.imageSize())) != 0) error = errno;
  if (error == 0 && fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) throw client::QuorError(platform::windowsErrorFromErrno(error));
  // Has to follow the random pass, which would otherwise overwrite the image's records.
  builder.build(file);

  // The offset and length confine the disk to the volume file's place inside the image.
  disk_.attach(path_, false, static_cast<std::int64_t>(volumeEntry->byteOffset()),
               static_cast<std::int64_t>(volumeSize));
  disk_.createWithPassword(password_, name_);
  format(true);
}

}  // namespace quor::app
