// The storage and device list of the open and create wizards: drives, drives holding a storage,
// traveler media and recent storage files, each row knowing the path it stands for.
#pragma once

#include <QTreeWidget>
#include <cstdint>
#include <optional>
#include <string>

namespace quor::client {
class ControlDevice;
class RecentList;
}  // namespace quor::client

namespace quor::app {

// The storage file named by the traveler media's autorun file on drive `letter` ("X:\..."), when
// its label is "Quorvane Box" and its open command carries -travelmode and a volume path.
std::optional<std::u16string> travelerVolume(char16_t letter);

class VidavezList : public QTreeWidget {
    Q_OBJECT
  public:
    // Column bits.
    static constexpr int kName = 1;
    static constexpr int kLocation = 2;
    static constexpr int kSize = 4;
    // Filter bits: the kinds of rows shown.
    static constexpr int kFixed = 1;
    static constexpr int kRemovable = 2;
    static constexpr int kEncrypted = 4;
    static constexpr int kTraveler = 8;
    static constexpr int kRecent = 16;

    VidavezList(client::ControlDevice& control, client::RecentList& recent, int columns, int filter,
                QWidget* parent = nullptr);

    void refreshList();
    // A storage file as a row (once); its name is read from the storage.
    void addFileRow(const std::u16string& path);

    // The path a row stands for: "X:" for a drive, the file's path for a file row; empty for none.
    std::u16string pathOf(const QTreeWidgetItem* item) const;
    std::u16string selectedPath() const;
    // Selects the row standing for path; false when none does.
    bool selectPath(const std::u16string& path);
    // The drive ("X:") of the selected row, empty for a file row or none; and its selection.
    std::u16string selectedDrive() const;
    bool selectDrive(const std::u16string& drive);
    int filter() const { return filter_; }
    // Takes effect with the next refresh.
    void setFilter(int filter) { filter_ = filter; }

  private:
    void addRow(const std::u16string& path, const std::u16string& drive, const std::u16string& name,
                const std::u16string& location, std::uint64_t size);

    client::ControlDevice& control_;
    client::RecentList& recent_;
    int columns_;
    int filter_;
};

}  // namespace quor::app
