/*
 * Lists the drives and storage files a wizard can work on, one row each. refreshList walks the
 * drive letters, sorts each drive into one kind, filters it and adds its row, then appends the
 * recent files through addFileRow. addRow keeps the path and the drive as hidden data on column 0,
 * and the selection methods read only that data, so they work whichever columns are shown.
 */
#include "app/gui/vidavez_list.h"

#include <QHeaderView>
#include <algorithm>
#include <filesystem>
#include <vector>

#include "app/traveler_autorun.h"
#include "app/vidavez_open.h"
#include "quor/client/control_device.h"
#include "quor/client/driver_codes.h"
#include "quor/client/file_utils.h"
#include "quor/client/quor_error.h"
#include "quor/client/registry_key.h"
#include "quor/platform/files.h"
#include "quor/platform/runtime_root.h"

namespace quor::app {

namespace {

constexpr std::uint32_t kDriveRemovable = 2;
constexpr std::uint32_t kDriveFixed = 3;
// Both roles are stored on column 0, which exists for any non-empty choice of columns.
constexpr int kPathRole = Qt::UserRole;
constexpr int kDriveRole = Qt::UserRole + 1;

struct Column {
    int bit;
    const char* title;
    int width;
};
// The order here is the order of the columns on screen; addRow fills its cells in the same order
// and must be changed along with it.
constexpr Column kColumns[] = {
    {VidavezList::kName, "Name", 120}, {VidavezList::kLocation, "Location", 300}, {VidavezList::kSize, "Size", 90}};

std::u16string driveName(char16_t letter) { return std::u16string(1, letter) + u":"; }

}  // namespace

// Takes the first positional argument of the autorun command and resolves it against the drive,
// for example "X:". front() needs at least one positional argument in any line travelerCommandLine
// returns.
std::optional<std::u16string> travelerVolume(char16_t letter) {
    const std::optional<CommandLine> line = travelerCommandLine(letter);
    if (!line) return std::nullopt;
    return resolveAgainst(line->positional().front(), driveName(letter));
}

VidavezList::VidavezList(client::ControlDevice& control, client::RecentList& recent, int columns, int filter,
                         QWidget* parent)
    : QTreeWidget(parent), control_(control), recent_(recent), columns_(columns), filter_(filter) {
    QStringList titles;
    std::vector<int> widths;
    for (const Column& column : kColumns) {
        // With columns 5 (kName and kSize) the titles become Name and Size, with widths 120 and
        // 90.
        if ((columns & column.bit) == 0) continue;
        titles << QString::fromLatin1(column.title);
        widths.push_back(column.width);
    }
    setColumnCount(static_cast<int>(titles.size()));
    setHeaderLabels(titles);
    for (std::size_t i = 0; i < widths.size(); ++i) setColumnWidth(static_cast<int>(i), widths[i]);
    setRootIsDecorated(false);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setAllColumnsShowFocus(true);
}

// The column counter advances only for columns that are shown, so with columns 5 the size lands in
// column 1. An empty drive marks a file row.
void VidavezList::addRow(const std::u16string& path, const std::u16string& drive, const std::u16string& name,
                         const std::u16string& location, std::uint64_t size) {
    auto* item = new QTreeWidgetItem();
    int column = 0;
    if (columns_ & kName) item->setText(column++, QString::fromStdU16String(name));
    if (columns_ & kLocation) item->setText(column++, QString::fromStdU16String(location));
    if (columns_ & kSize) item->setText(column++, QString::fromStdU16String(client::formatSize(size, true)));
    item->setData(0, kPathRole, QString::fromStdU16String(path));
    item->setData(0, kDriveRole, QString::fromStdU16String(drive));
    addTopLevelItem(item);
}

void VidavezList::refreshList() {
    clear();
    const std::uint32_t drives = client::logicalDrives();
    for (int i = 0; i < 26; ++i) {
        // Bit 0 stands for A, so a mask of 12 (bits 2 and 3) yields C and D.
        if ((drives & (1u << i)) == 0) continue;
        const char16_t letter = static_cast<char16_t>(u'A' + i);
        const std::uint32_t type = client::driveType(letter);
        if (type != kDriveRemovable && type != kDriveFixed) continue;
        std::u16string path = driveName(letter);
        std::uint64_t size = 0;
        try {
            // A drive whose size cannot be read, or is 0, gets no row.
            size = static_cast<std::uint64_t>(control_.getDeviceSize(path));
        } catch (const client::QuorError&) {
            continue;
        }
        if (size == 0) continue;
        // A row has exactly one kind. It starts from the drive type and is replaced below when the
        // drive turns out to hold something more specific, so a removable drive that is encrypted
        // is filtered by kEncrypted alone.
        int kind = type == kDriveRemovable ? kRemovable : kFixed;
        std::u16string location = kind == kRemovable ? u"Removable Disk" : u"Local Disk";
        try {
            const std::u16string label = client::volumeInformation(letter).label;
            if (!label.empty()) location = label;
        } catch (const client::QuorError&) {
            // A drive without a readable volume keeps its kind's text.
        }
        std::u16string name;
        // The drive itself is probed first; the autorun file is looked at only on removable drives
        // where that probe fails.
        if (control_.probeVolume(path, 0)) {
            name = control_.readDescription(path, 0);
            kind = kEncrypted;
            location = u"Quorvane Encrypted Disk";
        } else if (type == kDriveRemovable) {
            if (const auto volume = travelerVolume(letter)) {
                // From here the row stands for the storage file, while its drive data stays the
                // letter and its size stays that of the whole drive.
                path = *volume;
                const VidavezLocation found = locateVidavez(control_, path);
                // When no storage is located in the file, the row is still added, with an empty
                // name.
                name = found.kind != 0 ? control_.readDescription(path, found.offset) : std::u16string();
                kind = kTraveler;
                location = u"Quorvane Traveler Disk";
            }
        }
        // The filter can be applied only now that the kind is final: a filter of 5 (kFixed and
        // kEncrypted) drops kinds 2 and 8. Paths for which findDiskByPath already reports a disk
        // are left out too.
        if ((filter_ & kind) == 0 || control_.findDiskByPath(path) != client::kNoDisk) continue;
        addRow(path, driveName(letter), name, location + u" (" + driveName(letter) + u")", size);
    }
    // Sorting comes before the recent files are added, so those follow the drives in the order
    // load() gave them.
    sortItems(0, Qt::AscendingOrder);

    if ((filter_ & kRecent) == 0) return;
    // The loop runs over its own copy, because remove() changes the list while it is being walked.
    const std::vector<std::u16string> items = recent_.load();
    for (const std::u16string& item : items) {
        std::error_code error;
        // With the error code overload a failed lookup gives false instead of throwing, and the
        // entry is then dropped from the recent list.
        if (!std::filesystem::is_regular_file(platform::localPath(item), error)) {
            recent_.remove(item);
            continue;
        }
        // A file of kind 0 gets no row but stays in the recent list.
        if (vidavezKind(control_, item) != 0 && control_.findDiskByPath(item) == client::kNoDisk) addFileRow(item);
    }
}

// Does nothing when a row already has exactly this path, including a traveler row added by
// refreshList. Otherwise it locates the storage first, since its description is read at the offset
// found.
void VidavezList::addFileRow(const std::u16string& path) {
    for (int i = 0; i < topLevelItemCount(); ++i)
        if (pathOf(topLevelItem(i)) == path) return;
    const VidavezLocation found = locateVidavez(control_, path);
    addRow(path, {}, control_.readDescription(path, found.offset), path, client::getFileSize(path));
}

std::u16string VidavezList::pathOf(const QTreeWidgetItem* item) const {
    return item ? item->data(0, kPathRole).toString().toStdU16String() : std::u16string();
}

std::u16string VidavezList::selectedDrive() const {
    const auto items = selectedItems();
    return items.isEmpty() ? std::u16string() : items.front()->data(0, kDriveRole).toString().toStdU16String();
}

// Picks the first row with this drive. File rows store an empty drive, so an empty argument
// matches the first of them.
bool VidavezList::selectDrive(const std::u16string& drive) {
    for (int i = 0; i < topLevelItemCount(); ++i) {
        if (topLevelItem(i)->data(0, kDriveRole).toString().toStdU16String() != drive) continue;
        setCurrentItem(topLevelItem(i));
        topLevelItem(i)->setSelected(true);
        return true;
    }
    return false;
}

std::u16string VidavezList::selectedPath() const {
    const auto items = selectedItems();
    return items.isEmpty() ? std::u16string() : pathOf(items.front());
}

bool VidavezList::selectPath(const std::u16string& path) {
    for (int i = 0; i < topLevelItemCount(); ++i) {
        if (pathOf(topLevelItem(i)) != path) continue;
        setCurrentItem(topLevelItem(i));
        topLevelItem(i)->setSelected(true);
        return true;
    }
    return false;
}

}  // namespace quor::app
