// The disc layer's codes and names: its error codes with their texts, MMC profiles, physical
// media types and write actions.
#pragma once

#include <cstdint>
#include <string>

namespace quor::burning {

// Error codes of the disc facility (0x00AA0000 in the facility bits).
inline constexpr std::uint32_t kFacilityMask = 0x1FFF0000;
inline constexpr std::uint32_t kDiscFacility = 0x00AA0000;
inline constexpr std::int32_t E_REQUEST_CANCELLED = static_cast<std::int32_t>(0xC0AA0002);
inline constexpr std::int32_t E_MEDIA_NO_MEDIA = static_cast<std::int32_t>(0xC0AA0202);
inline constexpr std::int32_t E_MEDIA_INCOMPATIBLE = static_cast<std::int32_t>(0xC0AA0203);
inline constexpr std::int32_t E_MEDIA_WRITE_PROTECTED = static_cast<std::int32_t>(0xC0AA0209);
inline constexpr std::int32_t E_RECORDER_LOCKED = static_cast<std::int32_t>(0xC0AA0210);
inline constexpr std::int32_t E_UNEXPECTED_RESPONSE = static_cast<std::int32_t>(0xC0AA0301);
inline constexpr std::int32_t E_WRITE_IN_PROGRESS = static_cast<std::int32_t>(0xC0AA0400);
inline constexpr std::int32_t E_STREAM_NOT_SUPPORTED = static_cast<std::int32_t>(0xC0AA0403);
inline constexpr std::int32_t E_STREAM_TOO_LARGE = static_cast<std::int32_t>(0xC0AA0404);
inline constexpr std::int32_t E_MEDIA_NOT_BLANK = static_cast<std::int32_t>(0xC0AA0405);
inline constexpr std::int32_t E_MEDIA_NOT_SUPPORTED = static_cast<std::int32_t>(0xC0AA0406);
inline constexpr std::int32_t E_RECORDER_NOT_SUPPORTED = static_cast<std::int32_t>(0xC0AA0407);
// The library of the disc layer cannot be loaded (a Windows "class not registered").
inline constexpr std::int32_t E_CLASS_NOT_REGISTERED = static_cast<std::int32_t>(0x80040154);

// The disc facility's describer: the text of a code of the table, else empty.
std::u16string discDescription(std::int32_t hr);
// Appends discDescription to the process's describers, once.
void appendDiscDescriber();

// MMC profiles a usable recorder must support one of.
inline constexpr int kProfileCdR = 0x09;
inline constexpr int kProfileDvdR = 0x11;
inline constexpr int kProfileDvdPlusR = 0x1B;
bool isUsableProfile(int profile);

// Physical media types by number, as the wizard names them.
inline constexpr int kMediaUnknown = 0;
inline constexpr int kMediaDvdRom = 4;
std::u16string mediaTypeName(int type);
// The physical type of the medium an MMC profile describes (0 when none is known), and the
// profile that writes a physical type (0 for media no data format writes).
int mediaTypeOfProfile(int profile);
int writeProfileOfMediaType(int type);

// Write actions reported with progress.
inline constexpr int kActionValidating = 0;
inline constexpr int kActionInitializing = 2;
inline constexpr int kActionWriting = 4;
inline constexpr int kActionFinalizing = 5;
inline constexpr int kActionCompleted = 6;
std::u16string writeActionName(int action);

// The medium's status bits as the data format reports them.
inline constexpr std::uint32_t kMediaStatusBlank = 0x2;
inline constexpr std::uint32_t kMediaStatusAppendable = 0x4;
inline constexpr std::uint32_t kMediaStatusFinal = 0x4000;

}  // namespace quor::burning
