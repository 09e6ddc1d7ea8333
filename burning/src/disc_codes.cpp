// The disc facility's texts and the tables of profiles, media types and write actions.
#include "quor/burning/disc_codes.h"

#include <array>
#include <utility>

#include "quor/burning/com_error.h"

namespace quor::burning {
namespace {

// Translates the disc layer's numbers through constant tables: error codes to texts, MMC profiles
// to physical media types and back, and types and write actions to names. The recorder code goes
// from a drive's profile to a physical type, and from that type to the profile a data write needs.
// The error texts reach ComError through the describer list, once appendDiscDescriber has run. The
// lookups keep no state and answer an unknown number with an empty text, 0 or a placeholder name
// instead of failing.
struct CodeText {
  std::uint32_t code;
  const char16_t* text;
};

// The codes are unsigned because a value such as 0xC0AA0002 does not fit a signed 32-bit integer
// inside braces, so discDescription casts its argument before comparing. The top digit differs
// between entries (0x0, 0x8 and 0xC) and is part of the key.
constexpr CodeText kCodeTexts[] = {
    {0xC0AA0002, u"The request was cancelled"},
    {0xC0AA0003, u"The request requires a disc recorder to be selected"},
    {0x00AA0004, u"The requested write speed was not supported by the drive and was adjusted"},
    {0x00AA0005, u"The requested rotation type was not supported by the drive and was adjusted"},
    {0x00AA0006, u"The requested write speed and rotation type were not supported by the drive and both were adjusted"},
    {0x00AA0200, u"The device accepted the command but returned sense data indicating an error"},
    {0xC0AA0201, u"The device reported that the requested mode page is not present"},
    {0xC0AA0202, u"There is no media in the device"},
    {0xC0AA0203, u"The media is not compatible or of unknown physical format"},
    {0xC0AA0204, u"The media is inserted upside down"},
    {0xC0AA0205, u"The drive is becoming ready"},
    {0xC0AA0206, u"The media is being formatted; wait for the format to complete before using it"},
    {0xC0AA0207, u"The drive is busy with a long-running operation, such as finishing a write"},
    {0xC0AA0208, u"The drive does not support the combination of mode parameters it was given"},
    {0xC0AA0209, u"The media is write protected"},
    {0xC0AA020A, u"The requested feature page is not supported by the device"},
    {0xC0AA020B, u"The requested feature page is supported but not current"},
    {0xC0AA020C, u"The drive does not support the GET CONFIGURATION command"},
    {0xC0AA020D, u"The device did not accept the command within the timeout period"},
    {0xC0AA020E, u"The DVD structure is not present, which may mean the drive and medium do not match"},
    {0xC0AA020F, u"The media's speed is incompatible with the device"},
    {0xC0AA0210, u"The device of this recorder is locked exclusively by another user of it"},
    {0xC0AA0211, u"The client name is not valid"},
    {0xC0AA02FF, u"The device reported unexpected or invalid data for a command"},
    {0xC0AA0300, u"The write failed because the drive did not receive data quickly enough to continue writing"},
    {0xC0AA0301, u"The write failed because the drive returned error information that could not be recovered from"},
    {0xC0AA0400, u"There is currently a write operation in progress"},
    {0xC0AA0401, u"There is no write operation currently in progress"},
    {0xC0AA0402, u"The requested operation is only valid with supported media"},
    {0xC0AA0403, u"The provided stream to write is not supported"},
    {0xC0AA0404, u"The provided stream to write is too large for the currently inserted media"},
    {0xC0AA0405, u"Overwriting non-blank media is not allowed without the ForceOverwrite property set to VARIANT_TRUE"},
    {0xC0AA0406, u"The current media type is unsupported"},
    {0xC0AA0407, u"This device does not support the operations required by this disc format"},
    {0xC0AA0408, u"The client name is not valid"},
    {0xC0AA0500, u"There is currently a track-at-once write operation in progress"},
    {0xC0AA0501, u"There is no track-at-once write operation currently in progress"},
    {0xC0AA0502, u"The requested track-at-once operation is only valid with supported media"},
    {0xC0AA0503, u"The current media type is unsupported for track-at-once writing"},
    {0xC0AA0504, u"The media has reached its limit of tracks"},
    {0xC0AA0505, u"There is not enough space left on the media to add the track"},
    {0xC0AA0506, u"The track cannot be added because the disc has been closed"},
    {0xC0AA0507, u"The International Standard Recording Code is not valid"},
    {0xC0AA0508, u"The Media Catalog Number is not valid"},
    {0xC0AA0509, u"The provided audio stream is not valid"},
    {0xC0AA050A, u"This device does not support track-at-once writing"},
    {0xC0AA050B, u"The client name is not valid"},
    {0xC0AA050C, u"A track-at-once operation was requested before preparing the media"},
    {0xC0AA050D, u"The data stream for the track is not a whole number of sectors"},
    {0xC0AA050E, u"The requested track-at-once property cannot be changed once the media is prepared"},
    {0xC0AA050F, u"The track-at-once writer was not initialized with a recorder"},
    {0xC0AA0600, u"There is currently a raw disc-at-once write operation in progress"},
    {0xC0AA0601, u"There is no raw disc-at-once write operation currently in progress"},
    {0xC0AA0602, u"The requested raw operation is only valid with supported media"},
    {0xC0AA0603, u"The provided raw stream is not valid"},
    {0xC0AA0604, u"The provided raw stream is too large for the currently inserted media"},
    {0xC0AA0606, u"The current media type is unsupported for raw writing"},
    {0xC0AA0607, u"The raw writer was used before preparing the media"},
    {0xC0AA0609, u"The client name is not valid"},
    {0xC0AA060A, u"This device does not support raw disc-at-once writing"},
    {0xC0AA060D, u"The requested raw data block type is not supported by the drive"},
    {0xC0AA060E, u"The provided raw stream does not start with a valid lead-in"},
    {0xC0AA060F, u"The raw stream's start address is not valid for the inserted media"},
    {0xC0AA0610, u"The raw stream is shorter than the minimum the media requires"},
    {0x80AA0900, u"The media is not blank, and the erase was asked not to overwrite it"},
    {0x80AA0901, u"The media is already blank"},
    {0x80AA0902, u"The erase was not started because the media cannot be erased"},
    {0x80AA0903, u"The erase completed, but the media did not report itself blank afterwards"},
    {0x80AA0904, u"The drive did not report progress while erasing"},
    {0x80AA0905, u"The erase was stopped before it completed"},
    {0x80AA0906, u"The erase took longer than the drive estimated"},
    {0x80AA0907, u"The drive reported a recoverable error while erasing"},
    {0x80AA0908, u"The erase used a slower method than the one requested"},
    {0xC0AA0909, u"The erase failed because the drive returned error information that could not be recovered from"},
    {0xC0AA090A, u"The current media type cannot be erased"},
    {0xC0AA090B, u"This device does not support erasing media"},
};
// Stops the build when an entry is added or dropped without changing this count too.
static_assert(std::size(kCodeTexts) == 76);

// The index is the physical media type number, so the order is fixed: entry 4 is kMediaDvdRom and
// entry 9 is DVD-R, the default medium of a pseudo drive. A new type goes at the end.
constexpr const char16_t* kMediaTypeNames[] = {u"Unknown",  u"CD-ROM",     u"CD-R",   u"CD-RW",     u"DVD",
                                               u"DVD-RAM",  u"DVD+R",      u"DVD+RW", u"DVD+R DL",  u"DVD-R",
                                               u"DVD-RW",   u"DVD-R DL",   u"Disk",   u"DVD+RW DL", u"HD DVD",
                                               u"HD DVD-R", u"HD DVD-RAM", u"BD-ROM", u"BD-R",      u"BD-RE"};

// Indexed by the action number, so kActionWriting (4) gives "Writing data". Entries 1 and 3 have
// no constant in the header but must stay to keep the later ones in place.
constexpr const char16_t* kActionNames[] = {u"Validating media",  u"Formatting media", u"Initializing hardware",
                                            u"Calibrating power", u"Writing data",     u"Finalization",
                                            u"Completed"};

// (MMC profile, physical type); the writable ones first for each type, so that the reverse
// lookup gives the profile a data write uses.
constexpr std::pair<int, int> kProfileTypes[] = {{0x08, 1},  {0x09, 2},  {0x0A, 3},  {0x10, 4},  {0x12, 5},  {0x1B, 6},
                                                 {0x1A, 7},  {0x2B, 8},  {0x11, 9},  {0x14, 9},  {0x13, 10}, {0x15, 11},
                                                 {0x16, 11}, {0x2A, 13}, {0x50, 14}, {0x51, 15}, {0x52, 16}, {0x40, 17},
                                                 {0x41, 18}, {0x42, 18}, {0x43, 19}};

// CD-ROM, DVD, HD DVD and BD-ROM. They have rows in kProfileTypes so that such a disc can be
// recognised; without this list the reverse lookup would give their read-only profiles, such as
// 0x10 for type 4, as if a write could use them.
constexpr int kReadOnlyTypes[] = {1, 4, 14, 17};

}  // namespace

std::u16string discDescription(std::int32_t hr) {
  const auto code = static_cast<std::uint32_t>(hr);
  // The mask drops the three top bits, so 0x00AA0004, 0x80AA0900 and 0xC0AA0202 all belong to the
  // disc facility. The search below still compares the whole code: 0x80AA0202 passes this test but
  // has no entry and gets an empty text, which leaves it to the next describer.
  if ((code & kFacilityMask) != kDiscFacility) return {};
  for (const CodeText& entry : kCodeTexts)
    if (entry.code == code) return entry.text;
  return {};
}

// The name "disc" is the key that keeps a second call from adding the describer again. This
// matters because loadLibrary calls it every time, even for a library that is loaded already.
void appendDiscDescriber() { burning::appendDescriberOnce("disc", discDescription); }

// Narrower than the test DiscRecorder::isRecorderSupported makes: 0x1A (DVD+RW) is not usable
// here, although writeProfileOfMediaType gives it for type 7.
bool isUsableProfile(int profile) {
  return profile == kProfileCdR || profile == kProfileDvdR || profile == kProfileDvdPlusR;
}

std::u16string mediaTypeName(int type) {
  // Negative numbers and those from 20 up fall back to "Unknown", the name of type 0.
  if (type < 0 || type >= static_cast<int>(std::size(kMediaTypeNames))) return kMediaTypeNames[0];
  return kMediaTypeNames[type];
}

// Several profiles may share a type: 0x11 and 0x14 both give 9, 0x15 and 0x16 both give 11. A
// profile without a row, such as libburn's 0xffff for a pseudo drive, gives 0.
int mediaTypeOfProfile(int profile) {
  for (const auto& [p, type] : kProfileTypes)
    if (p == profile) return type;
  return kMediaUnknown;
}

int writeProfileOfMediaType(int type) {
  for (int readOnly : kReadOnlyTypes)
    if (readOnly == type) return 0;
  // The first row of a type wins, so 9 gives 0x11 and not 0x14, and 18 gives 0x41. Reordering the
  // rows would change the profile a recorder must support. Types without a row, such as 0 and 12,
  // end in the 0 below.
  for (const auto& [profile, t] : kProfileTypes)
    if (t == type) return profile;
  return 0;
}

std::u16string writeActionName(int action) {
  if (action < 0 || action >= static_cast<int>(std::size(kActionNames))) return u"Unknown action";
  return kActionNames[action];
}

}  // namespace quor::burning
