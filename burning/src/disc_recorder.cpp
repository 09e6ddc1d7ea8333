// The recorders on libburn, which is loaded at run time so that a machine without it can still
// run the programs and be told how to install it.
#include "quor/burning/disc_recorder.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <libburn/libburn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "quor/burning/com_error.h"
#include "quor/platform/utf.h"
#include "quor/platform/win_error.h"

namespace quor::burning {

using namespace ::burn;

// The libburn calls the recorders make, resolved from the loaded library. One per line, kept out of
// the formatter, which reflows a list inside a macro differently on every pass.
struct BurnLibrary {
  // clang-format off
#define QUOR_BURN_CALLS(X) \
  X(burn_initialize) \
  X(burn_msgs_set_severities) \
  X(burn_msgs_obtain) \
  X(burn_drive_scan) \
  X(burn_drive_info_forget) \
  X(burn_drive_info_free) \
  X(burn_drive_get_adr) \
  X(burn_drive_scan_and_grab) \
  X(burn_drive_release) \
  X(burn_drive_re_assess) \
  X(burn_disc_get_profile) \
  X(burn_drive_get_all_profiles) \
  X(burn_disc_get_status) \
  X(burn_disc_available_space) \
  X(burn_fifo_source_new) \
  X(burn_source_free) \
  X(burn_disc_create) \
  X(burn_session_create) \
  X(burn_track_create) \
  X(burn_disc_add_session) \
  X(burn_session_add_track) \
  X(burn_track_define_data) \
  X(burn_track_set_source) \
  X(burn_write_opts_new) \
  X(burn_write_opts_free) \
  X(burn_write_opts_auto_write_type) \
  X(burn_disc_write) \
  X(burn_drive_get_status) \
  X(burn_drive_cancel) \
  X(burn_drive_wrote_well) \
  X(burn_disc_free) \
  X(burn_session_free) \
  X(burn_track_free)
  // clang-format on
#define QUOR_BURN_MEMBER(name) decltype(&::burn::name) name = nullptr;
  // Expands the list into one function pointer per name, typed from the declaration in libburn's
  // header. loadLibrary expands the same list to fill the pointers, so a new call needs only a
  // line in the list to be both declared and resolved.
  QUOR_BURN_CALLS(QUOR_BURN_MEMBER)
#undef QUOR_BURN_MEMBER

  // libburn keeps its drives and messages process-wide: one caller at a time.
  std::mutex mutex;
};

namespace {

// The user data of one data sector. It rounds the image size up to sectors, turns free bytes into
// sectors and sets the chunk size of the fifo.
constexpr int kSectorBytes = 2048;
// The pause between two looks at a running write, so progress reports and repeated cancels come
// about 20 times a second at most.
constexpr auto kPollInterval = std::chrono::milliseconds(50);

// Libraries stay loaded and initialised for the life of the process: libburn's drive table and
// threads are process-wide, and finishing it while another wizard still holds a drive would
// pull the drive away under it.
std::shared_ptr<BurnLibrary> loadLibrary(const std::string& name) {
  // Held through loading and initialising, so two threads asking for the same name cannot both
  // initialise libburn. It is separate from BurnLibrary::mutex, which guards the calls made
  // afterwards.
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<BurnLibrary>> loaded;
  std::lock_guard lock(mutex);
  // Comes before anything here can throw, because a ComError takes its message from the describers
  // when it is built.
  appendDiscDescriber();
  if (auto found = loaded.find(name); found != loaded.end()) return found->second;

  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "quorvane burning: %s\n", dlerror());
    throw burning::ComError(E_CLASS_NOT_REGISTERED, u"creating IDiscMaster2");
  }
  auto library = std::make_shared<BurnLibrary>();
  // One missing symbol makes this false for good. The test after the list then stops before
  // burn_initialize, whose pointer could be the null one.
  bool complete = true;
#define QUOR_BURN_RESOLVE(name)                                                    \
  library->name = reinterpret_cast<decltype(&::burn::name)>(dlsym(handle, #name)); \
  complete = complete && library->name != nullptr;
  QUOR_BURN_CALLS(QUOR_BURN_RESOLVE)
#undef QUOR_BURN_RESOLVE
  if (!complete || library->burn_initialize() != 1) {
    std::fprintf(stderr, "quorvane burning: %s is not a usable libburn\n", name.c_str());
    dlclose(handle);
    throw burning::ComError(E_CLASS_NOT_REGISTERED, u"creating IDiscMaster2");
  }
  // Messages are queued, not printed: each failure takes its own and writes them to the log.
  library->burn_msgs_set_severities(const_cast<char*>("SORRY"), const_cast<char*>("NEVER"),
                                    const_cast<char*>("quorvane burning: "));
  // Only a library that resolved and initialised is remembered, so a failed load is tried afresh
  // on the next call, for instance after libburn has been installed.
  loaded.emplace(name, library);
  return library;
}

// Writes libburn's queued messages to the log (standard error) and gives the code that stands
// for the most severe one: its system error when it names one, else `fallback`.
std::int32_t drainMessages(BurnLibrary& lib, std::int32_t fallback) {
  std::int32_t result = fallback;
  int code = 0, osErrno = 0;
  char text[BURN_MSGS_MESSAGE_LEN];
  char severity[80];
  // Empties the queue, so that messages of this step are not blamed for a later failure. The
  // caller must hold the library's mutex.
  while (lib.burn_msgs_obtain(const_cast<char*>("ALL"), &code, text, &osErrno, severity) > 0) {
    std::fprintf(stderr, "quorvane burning: %s: %s (0x%x)\n", severity, text, static_cast<unsigned>(code));
    // The result is replaced only while it still equals the fallback, so the first message with a
    // system error normally decides and later ones are just logged. A Windows code of 5 would give
    // 0x80070005.
    if (osErrno != 0 && result == fallback)
      result = burning::hresultFromWin32(platform::windowsErrorFromErrno(osErrno));
  }
  return result;
}

// For fixed-size character fields padded with spaces: the length limit means no terminating zero
// is needed, and "ABC  " becomes "ABC". Spaces at the front stay.
std::string trimmed(const char* text, std::size_t size) {
  std::string value(text, strnlen(text, size));
  while (!value.empty() && value.back() == ' ') value.pop_back();
  return value;
}

// Type 9 is writable through 0x11; the read-only types and the unknown type 0 are not.
bool isWritableDataType(int type) { return writeProfileOfMediaType(type) != 0; }

// Base 0 reads the prefix: "0x11" is 17, "9" is 9 and "011" is octal, also 9. Text without a
// leading number throws, which parsePseudoDrive turns into nullopt.
int parseNumber(const std::string& text) { return static_cast<int>(std::stol(text, nullptr, 0)); }

// The image as libburn's data source. libburn asks for one sector per call; reading the file in
// 1 MiB blocks instead of one system call per 2 KiB sector is what lets a pseudo drive keep up
// with a plain copy.
struct ImageSource {
  static constexpr std::size_t kBlock = 1 << 20;
  int fd = -1;
  off_t size = 0;
  std::vector<unsigned char> block = std::vector<unsigned char>(kBlock);
  // The bytes block[start, end) are read from the file but not handed out yet; equal values mean
  // that the block is used up and must be refilled.
  std::size_t start = 0, end = 0;

  static ImageSource& of(burn_source* source) { return *static_cast<ImageSource*>(source->data); }

  // Fills the whole request across block borders and gives less only at the end of the file. An
  // image of 3000 bytes asked for 2048 at a time gives 2048, then 952, then 0. A failed read gives
  // -1.
  static int read(burn_source* source, unsigned char* buffer, int wanted) {
    ImageSource& image = of(source);
    int done = 0;
    while (done < wanted) {
      if (image.start == image.end) {
        ssize_t n;
        // A signal may interrupt the read before any byte arrives; trying again keeps that from
        // ending the write.
        do n = ::read(image.fd, image.block.data(), image.block.size());
        while (n < 0 && errno == EINTR);
        if (n < 0) return -1;
        if (n == 0) break;
        image.start = 0;
        image.end = static_cast<std::size_t>(n);
      }
      const std::size_t take = std::min(image.end - image.start, static_cast<std::size_t>(wanted - done));
      std::memcpy(buffer + done, image.block.data() + image.start, take);
      image.start += take;
      done += static_cast<int>(take);
    }
    return done;
  }
  static off_t getSize(burn_source* source) { return of(source).size; }
  static int setSize(burn_source* source, off_t size) {
    of(source).size = size;
    return 1;
  }
  // Called by libburn when the last reference to the source goes. It frees only the descriptor and
  // the ImageSource; the burn_source itself is libburn's to free.
  static void freeData(burn_source* source) {
    ImageSource* image = &of(source);
    ::close(image->fd);
    delete image;
  }

  // A source that libburn frees with burn_source_free (the struct itself with free()), or null
  // with errno set.
  static burn_source* open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      // close may overwrite errno, and the caller builds its error from the value fstat left.
      const int err = errno;
      ::close(fd);
      errno = err;
      return nullptr;
    }
    // Zeroed memory leaves the callbacks that are not set below null, which is how libburn tells
    // that a source does not offer them.
    auto* source = static_cast<burn_source*>(std::calloc(1, sizeof(burn_source)));
    if (!source) {
      ::close(fd);
      errno = ENOMEM;
      return nullptr;
    }
    auto* image = new ImageSource;
    image->fd = fd;
    image->size = st.st_size;
    // This one reference belongs to the caller, who drops it with burn_source_free. The fifo or
    // the track that uses the source counts its own.
    source->refcount = 1;
    source->read = &ImageSource::read;
    source->get_size = &ImageSource::getSize;
    source->set_size = &ImageSource::setSize;
    source->free_data = &ImageSource::freeData;
    source->data = image;
    return source;
  }
};

}  // namespace

// Keys that are not given keep the defaults of PseudoDrive.
// "/tmp/a.img;profiles=0x9,0x11;medium=none" gives the target /tmp/a.img, the profiles 9 and 17,
// an empty tray, 2298496 sectors and a blank state that follows the target. The target cannot
// contain a semicolon.
std::optional<PseudoDrive> parsePseudoDrive(const std::string& text) {
  std::istringstream in(text);
  std::string part;
  PseudoDrive drive;
  if (!std::getline(in, drive.target, ';') || drive.target.empty()) return std::nullopt;
  try {
    while (std::getline(in, part, ';')) {
      const auto equals = part.find('=');
      if (equals == std::string::npos) return std::nullopt;
      const std::string key = part.substr(0, equals), value = part.substr(equals + 1);
      if (key == "profiles") {
        // A given list replaces the defaults instead of adding to them.
        drive.profiles.clear();
        std::istringstream list(value);
        for (std::string item; std::getline(list, item, ',');) drive.profiles.push_back(parseNumber(item));
      } else if (key == "medium") {
        drive.mediaType = value == "none" ? std::nullopt : std::optional<int>(parseNumber(value));
      } else if (key == "sectors") {
        drive.sectors = std::stoll(value, nullptr, 0);
      } else if (key == "blank") {
        // Once set, the value overrides the look at the target in currentMediaStatus.
        drive.blank = value != "0";
      } else {
        return std::nullopt;
      }
    }
  } catch (const std::exception&) {
    // Numbers that cannot be read or are out of range for the conversion throw; the caller sees
    // them as any other malformed text.
    return std::nullopt;
  }
  return drive;
}

// library_ is declared before config_, so the library name is read before config is moved away.
// Swapping the two members would break this.
DiscMaster::DiscMaster(BurnConfig config) : library_(loadLibrary(config.library)), config_(std::move(config)) {
  BurnLibrary& lib = *library_;
  std::lock_guard lock(lib.mutex);
  if (config_.scanOpticalDrives) {
    burn_drive_info* infos = nullptr;
    unsigned int count = 0;
    int rc;
    // burn_drive_scan returns 0 while the scan is still running and must be called again until it
    // gives another value.
    while ((rc = lib.burn_drive_scan(&infos, &count)) == 0) {
    }
    if (rc > 0) {
      for (unsigned int i = 0; i < count; ++i) {
        char address[BURN_DRIVE_ADR_LEN] = {};
        if (lib.burn_drive_get_adr(&infos[i], address) > 0) ids_.push_back(platform::utf8ToUtf16(address));
        // Only the address is kept. Letting go of the scanned drive here leaves it free for
        // openRecorder, which grabs it again by that address.
        lib.burn_drive_info_forget(&infos[i], 0);
      }
      lib.burn_drive_info_free(infos);
    }
    // A failed scan is logged but raises nothing, so the pseudo drives below are still offered.
    drainMessages(lib, 0);
  }
  for (const PseudoDrive& pseudo : config_.pseudoDrives)
    ids_.push_back(platform::utf8ToUtf16("stdio:" + pseudo.target));
}

DiscMaster::~DiscMaster() = default;

std::unique_ptr<DiscRecorder> DiscMaster::openRecorder(const std::u16string& uniqueId) {
  std::optional<PseudoDrive> pseudo;
  // An id that matches no configured target leaves pseudo empty, and the recorder then treats it
  // as an optical drive. When two entries share a target, the last one applies.
  for (const PseudoDrive& candidate : config_.pseudoDrives)
    if (platform::utf8ToUtf16("stdio:" + candidate.target) == uniqueId) pseudo = candidate;
  std::unique_ptr<DiscRecorder> recorder(new DiscRecorder(library_, uniqueId, pseudo));
  // Binds at once, so a drive that is gone is reported here and not by the first later call.
  recorder->drive(u"IDiscRecorder2::InitializeDiscRecorder");
  return recorder;
}

DiscRecorder::DiscRecorder(std::shared_ptr<BurnLibrary> library, std::u16string id, std::optional<PseudoDrive> pseudo)
    : library_(std::move(library)), id_(std::move(id)), pseudo_(std::move(pseudo)) {}

DiscRecorder::~DiscRecorder() { release(false); }

// Binds the drive on first use and again after a release; while bound, it just returns the
// pointer, which is valid until release. Do not call it with the library's mutex held: binding
// locks that mutex, which is not recursive.
burn_drive* DiscRecorder::drive(const char16_t* context) {
  if (info_) return info_->drive;
  BurnLibrary& lib = *library_;
  std::lock_guard lock(lib.mutex);
  std::string address = platform::utf16ToUtf8(id_);
  burn_drive_info* info = nullptr;
  const int rc = lib.burn_drive_scan_and_grab(&info, address.data(), 1);
  if (rc != 1) {
    if (info) lib.burn_drive_info_free(info);
    // A drive that is gone or whose target's folder does not exist.
    const std::int32_t hr = drainMessages(lib, burning::hresultFromWin32(platform::ERROR_PATH_NOT_FOUND));
    throw burning::ComError(hr, context);
  }
  info_ = info;
  // Copied out of the info so that vendorId and productId still answer after ejectMedia has
  // released it.
  vendor_ = trimmed(info->vendor, sizeof info->vendor);
  product_ = trimmed(info->product, sizeof info->product);
  return info_->drive;
}

void DiscRecorder::release(bool eject) {
  if (!info_) return;
  BurnLibrary& lib = *library_;
  std::lock_guard lock(lib.mutex);
  // The drive goes back before the info that holds its pointer is freed. Clearing info_ afterwards
  // makes the next drive() bind again and a second release do nothing.
  lib.burn_drive_release(info_->drive, eject ? 1 : 0);
  lib.burn_drive_info_free(info_);
  info_ = nullptr;
}

std::u16string DiscRecorder::vendorId() const { return platform::utf8ToUtf16(vendor_); }
std::u16string DiscRecorder::productId() const { return platform::utf8ToUtf16(product_); }

std::vector<std::u16string> DiscRecorder::volumePathNames() const {
  const std::u16string prefix = u"stdio:";
  // Goes by the id alone: "stdio:/tmp/a.img" gives "/tmp/a.img", while "/dev/sr0" is returned
  // unchanged.
  if (id_.compare(0, prefix.size(), prefix) == 0) return {id_.substr(prefix.size())};
  return {id_};
}

std::vector<int> DiscRecorder::supportedProfiles() {
  if (pseudo_) return pseudo_->profiles;
  burn_drive* d = drive(u"IDiscRecorder2::get_SupportedProfiles");
  int count = 0;
  // libburn asks for room for 64 entries in both arrays; count tells how many it filled.
  int profiles[64];
  char current[64];
  std::lock_guard lock(library_->mutex);
  if (library_->burn_drive_get_all_profiles(d, &count, profiles, current) <= 0) return {};
  return {profiles, profiles + count};
}

void DiscRecorder::ejectMedia() {
  // Binds the drive first if it was let go, because release does nothing on an unbound one and the
  // tray would stay shut.
  drive(u"IDiscRecorder2::EjectMedia");
  release(true);
}

void DiscRecorder::refreshMedia() {
  burn_drive* d = drive(u"IDiscFormat2Data::put_Recorder");
  // Nothing to look at again: the medium comes from the settings, and currentMediaStatus checks
  // the target on each call.
  if (pseudo_) return;
  std::lock_guard lock(library_->mutex);
  library_->burn_drive_re_assess(d, 0);
  drainMessages(*library_, 0);
}

// One writable profile is enough: a drive listing only 0x10 (type 4) is refused, one that also
// lists 0x11 (type 9) is accepted.
bool DiscRecorder::isRecorderSupported() {
  for (int profile : supportedProfiles())
    if (isWritableDataType(mediaTypeOfProfile(profile))) return true;
  return false;
}

// Raises for an empty tray, a drive that is not ready and an unsuitable disc, so callers get a
// profile only when there is a medium to describe. It locks the library itself and must be called
// without the lock.
int DiscRecorder::currentProfile(const char16_t* context) {
  burn_drive* d = drive(context);
  std::lock_guard lock(library_->mutex);
  switch (library_->burn_disc_get_status(d)) {
    case BURN_DISC_EMPTY:
      throw burning::ComError(E_MEDIA_NO_MEDIA, context);
    case BURN_DISC_UNREADY:
      throw burning::ComError(static_cast<std::int32_t>(0xC0AA0205), context);
    case BURN_DISC_UNSUITABLE:
      throw burning::ComError(E_MEDIA_INCOMPATIBLE, context);
    default:
      break;
  }
  int profile = 0;
  char name[80];
  if (library_->burn_disc_get_profile(d, &profile, name) <= 0) throw burning::ComError(E_MEDIA_INCOMPATIBLE, context);
  return profile;
}

int DiscRecorder::currentPhysicalMediaType() {
  const char16_t* context = u"IDiscFormat2Data::get_CurrentPhysicalMediaType";
  if (pseudo_) {
    // Called only for its failure: the pointer is not needed, but a target that cannot be bound
    // must raise here as an optical drive would.
    drive(context);
    if (!pseudo_->mediaType) throw burning::ComError(E_MEDIA_NO_MEDIA, context);
    return *pseudo_->mediaType;
  }
  return mediaTypeOfProfile(currentProfile(context));
}

bool DiscRecorder::isCurrentMediaSupported() {
  const int type = currentPhysicalMediaType();
  // The drive must list the very profile a write of this type uses. DVD-R (9) needs 0x11, which a
  // default pseudo drive has; DVD-RW (10) needs 0x13, which it lacks, so that medium is refused.
  const int profile = writeProfileOfMediaType(type);
  if (profile == 0) return false;
  const std::vector<int> profiles = supportedProfiles();
  for (int p : profiles)
    if (p == profile) return true;
  return false;
}

std::uint32_t DiscRecorder::currentMediaStatus() {
  const char16_t* context = u"IDiscFormat2Data::get_CurrentMediaStatus";
  if (pseudo_) {
    drive(context);
    if (!pseudo_->mediaType) throw burning::ComError(E_MEDIA_NO_MEDIA, context);
    if (pseudo_->blank) return *pseudo_->blank ? kMediaStatusBlank : kMediaStatusFinal;
    struct stat st {};
    if (::stat(pseudo_->target.c_str(), &st) != 0 || (S_ISREG(st.st_mode) && st.st_size == 0)) return kMediaStatusBlank;
    // A target that exists but is not a regular file, such as a block device, counts as blank
    // whatever it holds.
    return S_ISREG(st.st_mode) ? kMediaStatusFinal : kMediaStatusBlank;
  }
  // Called for its exceptions, with the profile ignored: without it an empty tray would reach the
  // default case below and be reported as a finished disc.
  currentProfile(context);
  burn_drive* d = drive(context);
  std::lock_guard lock(library_->mutex);
  switch (library_->burn_disc_get_status(d)) {
    case BURN_DISC_BLANK:
      return kMediaStatusBlank;
    case BURN_DISC_APPENDABLE:
      return kMediaStatusAppendable;
    default:
      return kMediaStatusFinal;
  }
}

std::int64_t DiscRecorder::totalSectorsOnMedia() {
  const char16_t* context = u"IDiscFormat2Data::get_TotalSectorsOnMedia";
  if (pseudo_) {
    drive(context);
    if (!pseudo_->mediaType) throw burning::ComError(E_MEDIA_NO_MEDIA, context);
    return pseudo_->sectors;
  }
  burn_drive* d = drive(context);
  std::lock_guard lock(library_->mutex);
  // This is the free space in whole sectors, rounded down. It equals the total on a blank disc,
  // the only state in which write asks for it.
  return static_cast<std::int64_t>(library_->burn_disc_available_space(d, nullptr) / kSectorBytes);
}

void DiscRecorder::cancelWrite() {
  // Set before waiting for the mutex, so the request is kept even if no write runs yet or the
  // drive is unbound.
  cancelRequested_ = true;
  // Taken at once while the drive writes; otherwise the write's own loop repeats it.
  if (!info_) return;
  std::lock_guard lock(library_->mutex);
  library_->burn_drive_cancel(info_->drive);
}

// Makes its checks before libburn is given anything to write, then starts the write on libburn's
// own thread and polls it from this one until the drive is idle. The outcome is judged only after
// that.
void DiscRecorder::write(const std::u16string& imagePath, const ProgressHandler& progress) {
  const char16_t* context = u"IDiscFormat2Data::Write";
  // A cancel that came before the write started counts for it; none outlives it.
  struct ClearCancel {
    std::atomic<bool>& flag;
    // Runs on each way out, the exceptions included, so a cancel cannot stop the next write.
    ~ClearCancel() { flag = false; }
  } clearCancel{cancelRequested_};
  if ((currentMediaStatus() & kMediaStatusBlank) == 0) throw burning::ComError(E_MEDIA_NOT_BLANK, context);
  if (!isCurrentMediaSupported()) throw burning::ComError(E_MEDIA_NOT_SUPPORTED, context);

  const std::string path = platform::utf16ToUtf8(imagePath);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    throw burning::ComError(burning::hresultFromWin32(platform::lastErrorFromErrno()), u"SHCreateStreamOnFileEx");
  // Rounds up, since a partly filled last sector takes a whole one: 2048 bytes are 1 sector, 2049
  // are 2.
  const std::int64_t sectors = (static_cast<std::int64_t>(st.st_size) + kSectorBytes - 1) / kSectorBytes;
  if (sectors > totalSectorsOnMedia()) throw burning::ComError(E_STREAM_TOO_LARGE, context);
  // The progress record counts sectors in 32 bits; this keeps the cast further down from
  // overflowing.
  if (sectors > INT32_MAX) throw burning::ComError(E_STREAM_NOT_SUPPORTED, context);

  burn_drive* d = drive(context);
  BurnLibrary& lib = *library_;
  std::unique_lock lock(lib.mutex);
  burn_source* file = ImageSource::open(path);
  if (!file)
    throw burning::ComError(burning::hresultFromWin32(platform::lastErrorFromErrno()), u"SHCreateStreamOnFileEx");
  // An optical drive must never wait for data (a buffer underrun spoils the disc): a 4 MiB buffer
  // between the image and the drive keeps it fed. A pseudo drive can wait, and the buffer's
  // sector-sized steps would halve its speed, so it reads the image source directly.
  burn_source* fifo = pseudo_ ? file : lib.burn_fifo_source_new(file, kSectorBytes, 2048, 0);
  burn_disc* disc = lib.burn_disc_create();
  burn_session* session = lib.burn_session_create();
  burn_track* track = lib.burn_track_create();
  burn_write_opts* options = lib.burn_write_opts_new(d);
  // Must run with the lock held and only when no write is using these objects. For a pseudo drive
  // fifo and file are the same source, so it is released just once.
  const auto cleanUp = [&] {
    lib.burn_write_opts_free(options);
    if (fifo != file) lib.burn_source_free(fifo);
    lib.burn_source_free(file);
    lib.burn_track_free(track);
    lib.burn_session_free(session);
    lib.burn_disc_free(disc);
  };
  lib.burn_disc_add_session(disc, session, BURN_POS_END);
  lib.burn_session_add_track(session, track, BURN_POS_END);
  // Mode 1 sectors carry 2048 bytes of user data, matching kSectorBytes.
  lib.burn_track_define_data(track, 0, 0, 0, BURN_MODE1);
  lib.burn_track_set_source(track, fifo);
  char reasons[BURN_REASONS_LEN] = {};
  // Must follow the building of the disc, because libburn chooses the write mode from the planned
  // tracks and the medium. When nothing fits, reasons says why.
  if (lib.burn_write_opts_auto_write_type(options, disc, reasons, 0) == BURN_WRITE_NONE) {
    std::fprintf(stderr, "quorvane burning: no write mode for this medium: %s\n", reasons);
    const std::int32_t hr = drainMessages(lib, E_MEDIA_NOT_SUPPORTED);
    cleanUp();
    throw burning::ComError(hr, context);
  }

  const auto start = std::chrono::steady_clock::now();
  // Returns at once while libburn goes on writing, so the disc, options and sources must live
  // until the drive is idle. Dropping the lock next lets cancelWrite in.
  lib.burn_disc_write(options, disc);
  lock.unlock();

  ProgressRecord record;
  record.sectorsToWrite = static_cast<std::int32_t>(sectors);
  bool cancelled = false;
  for (;;) {
    burn_progress state{};
    lock.lock();
    const burn_drive_status status = lib.burn_drive_get_status(d, &state);
    // libburn takes a cancel only while the drive reads or writes: it is repeated until it ends.
    if (cancelRequested_ && status != BURN_DRIVE_IDLE) {
      lib.burn_drive_cancel(d);
      cancelled = true;
    }
    lock.unlock();
    // Idle means only that the write has ended, be it by success, failure or cancel.
    if (status == BURN_DRIVE_IDLE) break;

    // Any status not named below, such as the drive still starting up, is reported as
    // initializing.
    int action = kActionInitializing;
    if (status == BURN_DRIVE_WRITING || status == BURN_DRIVE_WRITING_PREGAP || status == BURN_DRIVE_WRITING_LEADIN ||
        status == BURN_DRIVE_WRITING_SYNC)
      action = kActionWriting;
    else if (status == BURN_DRIVE_CLOSING_TRACK || status == BURN_DRIVE_CLOSING_SESSION ||
             status == BURN_DRIVE_WRITING_LEADOUT)
      action = kActionFinalizing;
    // Taken only while writing, so the count does not fall back during finalizing; the clamp keeps
    // it between 0 and the number of sectors to write.
    if (action == kActionWriting) record.sectorsWritten = std::clamp(state.sector, 0, record.sectorsToWrite);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    record.elapsed = static_cast<std::int32_t>(elapsed);
    if (record.sectorsWritten > 0) {
      // Assumes a steady speed: 1000 of 4000 sectors after 10 seconds gives a total of 40 and 30
      // remaining. The check above avoids a division by zero.
      record.total = static_cast<std::int32_t>(elapsed * record.sectorsToWrite / record.sectorsWritten);
      record.remaining = std::max(0, record.total - record.elapsed);
    }
    // Called without the lock, so the handler may itself call cancelWrite, which takes it.
    if (progress) progress(action, record);
    std::this_thread::sleep_for(kPollInterval);
  }

  lock.lock();
  // Asked before anything is freed, and the messages are drained even after a good write so that
  // none stay queued for the next call.
  const bool wroteWell = lib.burn_drive_wrote_well(d) == 1;
  const std::int32_t failure = drainMessages(lib, E_UNEXPECTED_RESPONSE);
  cleanUp();
  lock.unlock();
  // Tested before wroteWell, because a cancelled write does not end well either and would
  // otherwise be reported as a drive error.
  if (cancelled || cancelRequested_) throw burning::ComError(E_REQUEST_CANCELLED, context);
  if (!wroteWell) throw burning::ComError(failure, context);
  // The last poll may have come before the final sectors, so the closing report is set to
  // complete: nothing remains, and the total is the time elapsed.
  record.sectorsWritten = record.sectorsToWrite;
  record.remaining = 0;
  record.total = record.elapsed;
  if (progress) progress(kActionCompleted, record);
}

}  // namespace quor::burning
