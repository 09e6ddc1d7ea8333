// The manager window.
#include "app/gui/manager_window.h"

#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QTimer>
#include <optional>
#include <string>

#include "app/driver_management.h"
#include "app/gui/application_base.h"
#include "app/gui/gui_open_ui.h"
#include "app/gui/wizard_kinds.h"
#include "quor/client/disk_device.h"
#include "quor/client/file_utils.h"
#include "ui/font_cache.h"
#include "ui/resources.h"

namespace quor::app {
namespace {

struct Column {
    const char* header;
    int width;
};
// The widths add up to 530 pixels, which fits in the 552 of the list; the array's order is also
// the column order used in refresh().
constexpr Column kColumns[5] = {{"Drive", 50}, {"Name", 100}, {"Location", 250}, {"Size", 60}, {"Readonly", 70}};

QTableWidgetItem* cell(const std::u16string& text) {
    auto* item = new QTableWidgetItem(QString::fromStdU16String(text));
    // Leaving out the editable flag keeps a double click free for opening the drive's folder
    // instead of starting an editor in the cell.
    item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    return item;
}

}  // namespace

// The window has a single page, which is the parent of the list, the buttons and the labels. The
// page must exist before them, and it is added to the frame once it is complete.
ManagerWindow::ManagerWindow(ApplicationBase& app) : WizardFrame(app.fonts()), app_(app) {
    page_ = new WizardPage(*this, 238, QStringLiteral("Quorvane Zudedud Vidavez - Manager"));
    auto* heading = new QLabel(QStringLiteral("Active Quorvane Zudedud Vidavezs:"), page_);
    heading->setGeometry(24, 12, 500, 24);
    heading->setFont(app.fonts().getFont(1000, ui::FontCache::kBold));
    list_ = ui::withId(new QTableWidget(0, 5, page_), kList);
    list_->setGeometry(24, 40, 552, 240);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setShowGrid(true);
    list_->verticalHeader()->hide();
    // This policy makes the list emit customContextMenuRequested, which the handler below needs to
    // show a menu for a row.
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    for (int i = 0; i < 5; ++i) {
        list_->setHorizontalHeaderItem(i, new QTableWidgetItem(QString::fromLatin1(kColumns[i].header)));
        list_->setColumnWidth(i, kColumns[i].width);
    }
    refreshButton_ = ui::withId(new QPushButton(page_), kRefresh);
    removeButton_ = ui::withId(new QPushButton(page_), kRemove);
    refreshButton_->setGeometry(24, 290, 120, 56);
    removeButton_->setGeometry(150, 290, 120, 56);
    driverState_ = ui::withId(new QLabel(page_), kDriverState);
    driverState_->setGeometry(280, 290, 296, 56);
    driverState_->setWordWrap(true);
    page_->bindCommand(refreshButton_);
    page_->bindCommand(removeButton_);
    const QFont& font = app.fonts().getFont(833, ui::FontCache::kDefaultStyle);
    refreshRound_.attach(refreshButton_);
    refreshRound_.setFont(font);
    refreshRound_.setImage(ui::bitmap(234), QStringLiteral("Refresh"), ui::RoundButton::kCaptionRight);
    removeRound_.attach(removeButton_);
    removeRound_.setFont(font);
    removeRound_.setImage(ui::bitmap(233), QStringLiteral("Remove"), ui::RoundButton::kCaptionRight);

    connect(list_, &QTableWidget::itemSelectionChanged, this, &ManagerWindow::selectionChanged);
    connect(list_, &QTableWidget::cellDoubleClicked, this, [this](int row, int) { exploreRow(row); });
    connect(list_, &QTableWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        // rowAt() gives -1 for a point below the last row, and then no menu appears.
        const int row = list_->rowAt(at.y());
        if (row < 0) return;
        // The menu's commands act on the selected row, not on the clicked one, so the clicked row
        // has to be selected first.
        list_->selectRow(row);
        QMenu menu;
        buildRowMenu(menu, row);
        // exec() returns null when the menu is dismissed. Otherwise the action's data holds the
        // command id that pageCommand() switches on.
        if (QAction* chosen = menu.exec(list_->viewport()->mapToGlobal(at))) page_->command(chosen->data().toInt());
    });
    addPage(page_);
}

// The list is read again each time the page is entered, so it does not show the state of an
// earlier visit.
bool ManagerWindow::pageEnter(WizardPage&) {
    setMode(2);
    refresh();
    return true;
}

void ManagerWindow::refresh() {
    // Override cursors stack in Qt, so this one needs its own restore. The outer catch does it
    // when listing the disks fails, and the last line does it on the normal path.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    list_->setRowCount(0);
    try {
        for (std::uint64_t number : app_.control().listDisks()) {
            try {
                // The disk is queried before a row is inserted, so one that fails here leaves no
                // empty row and the loop goes on with the next.
                client::DiskDevice disk(number);
                disk.queryInfo();
                const int row = list_->rowCount();
                list_->insertRow(row);
                // A disk without a letter is still listed, with an empty first cell and a stored
                // letter of 0.
                auto* drive = cell(disk.driveLetter != 0 ? std::u16string(1, disk.driveLetter) + u":" : u"");
                // The first cell carries the data of the whole row. The commands read the disk
                // number, path and letter from these roles and not from the displayed text.
                drive->setData(kDiskRole, QVariant::fromValue<qulonglong>(number));
                // Burning is offered only for a disk that is embedded and has a volume offset
                // other than 0; buildRowMenu() reads this flag.
                drive->setData(kEmbeddedRole, disk.embedded && disk.volumeOffset != 0);
                drive->setData(kContainerRole, QString::fromStdU16String(client::toWin32Path(disk.containerPath)));
                drive->setData(kLetterRole, static_cast<int>(disk.driveLetter));
                // A letter alone tells nothing here: the drive's folder is where its files are; the
                // file-size limit is known before a copy starts rather than after gigabytes of it.
                if (disk.driveLetter != 0)
                    drive->setToolTip(driveFolderLine(disk.driveLetter) + QStringLiteral("\nFAT32: files up to 4 GiB"));
                list_->setItem(row, 0, drive);
                list_->setItem(row, 1, cell(disk.userData.getString(client::TAG_DESCRIPTION)));
                QTableWidgetItem* location = cell(client::toWin32Path(disk.containerPath));
                // The tool tip repeats the path because a long one does not fit in the 250-pixel
                // column, and adds the folder line only when there is a letter.
                location->setToolTip(location->text() + (disk.driveLetter != 0
                                                             ? QStringLiteral("\n") + driveFolderLine(disk.driveLetter)
                                                             : QString()));
                list_->setItem(row, 2, location);
                list_->setItem(row, 3, cell(client::formatSize(static_cast<std::uint64_t>(disk.dataSize), true)));
                list_->setItem(row, 4, cell(disk.readOnly ? u"Yes" : u"No"));
            } catch (const client::QuorError&) {
                // A disk that went away or belongs to someone else meanwhile is not listed.
            }
        }
    } catch (...) {
        QApplication::restoreOverrideCursor();
        throw;
    }
    list_->clearSelection();
    // Nothing is selected after a refill, so Remove stays off until selectionChanged() sees a row.
    removeButton_->setEnabled(false);
    // A driver that an upgrade left waiting explains why the storages still run on the old one.
    const std::optional<std::string> running = runningDriverVersion();
    // Without a running version the text stays empty and the label is cleared. A text that is not
    // empty therefore implies that running has a value, which makes the dereference below valid.
    const std::string waiting = running ? waitingDriverText(*running) : std::string();
    driverState_->setText(waiting.empty() ? QString()
                                          : QStringLiteral("Driver version ") + QString::fromStdString(*running) +
                                                QStringLiteral(": ") + QString::fromStdString(waiting) + ".");
    QApplication::restoreOverrideCursor();
}

void ManagerWindow::selectionChanged() {
    const bool selected = !list_->selectionModel()->selectedRows().isEmpty();
    removeButton_->setEnabled(selected);
    // When the selection goes while the list has the focus, as when a refresh empties it, the
    // focus moves on to the next widget.
    if (!selected && list_->hasFocus()) list_->nextInFocusChain()->setFocus();
}

void ManagerWindow::buildRowMenu(QMenu& menu, int row) {
    // Opening a folder needs a drive letter, while Remove works by disk number and is offered for
    // each row.
    if (list_->item(row, 0)->data(kLetterRole).toInt() != 0)
        menu.addAction(QStringLiteral("Open &folder"))->setData(kOpenFolder);
    menu.addAction(QStringLiteral("&Remove"))->setData(kRemove);
    if (list_->item(row, 0)->data(kEmbeddedRole).toBool()) {
        QAction* burn = menu.addAction(QStringLiteral("&Burn CD/DVD"));
        burn->setData(kBurn);
        // Offered, but in a build without the burn wizard it cannot be chosen.
        burn->setEnabled(wizardKinds().count(kWizardBurn) != 0);
    }
}

// Buttons and menu entries share these ids, so both take the same path. False tells the caller
// that the id was not handled here.
bool ManagerWindow::pageCommand(WizardPage&, int id) {
    switch (id) {
        case kRefresh:
        case kRefreshAlias:
            refresh();
            return true;
        case kRemove:
            removeSelected();
            return true;
        case kBurn:
            burnSelected();
            return true;
        case kOpenFolder: {
            const QModelIndexList rows = list_->selectionModel()->selectedRows();
            if (!rows.isEmpty()) exploreRow(rows.front().row());
            return true;
        }
        default:
            return false;
    }
}

void ManagerWindow::removeSelected() {
    const QModelIndexList rows = list_->selectionModel()->selectedRows();
    if (rows.isEmpty()) return;
    const int row = rows.front().row();
    // The disk number is taken from the row before the removal starts, since the row is deleted
    // afterwards.
    const std::uint64_t disk = list_->item(row, 0)->data(kDiskRole).toULongLong();
    // If this throws, the lines below are skipped and the row stays in the list.
    removeVidavez(app_.control(), app_.openUi(), disk, false);
    list_->removeRow(row);
    // The selection moves to the row that took the removed one's place. Of five rows, removing row
    // 2 selects the new row 2, and removing row 4 selects row 3.
    if (list_->rowCount() > 0) list_->selectRow(std::min(row, list_->rowCount() - 1));
}

void ManagerWindow::burnSelected() {
    const QModelIndexList rows = list_->selectionModel()->selectedRows();
    // The wizard's presence is checked here as well as in the menu, so the command does nothing
    // without it, however it was sent.
    if (rows.isEmpty() || wizardKinds().count(kWizardBurn) == 0) return;
    const QString container = list_->item(rows.front().row(), 0)->data(kContainerRole).toString();
    app_.spawnWizard(kWizardBurn, container.toStdU16String());
    // The window closes only after the wizard was started; if spawnWizard() throws, it stays open.
    closeWith(kResultExitToTray);
}

void ManagerWindow::exploreRow(int row) {
    const auto letter = static_cast<char16_t>(list_->item(row, 0)->data(kLetterRole).toInt());
    // A double click also reaches rows without a letter, which have no folder to open.
    if (letter == 0) return;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // The letter is captured by value, so the row may be refreshed or removed during the three
    // seconds without affecting the call. The wait cursor stays until the file manager has been
    // asked to open.
    QTimer::singleShot(GuiOpenUi::kExploreDelayMilliseconds, this, [letter] {
        exploreDrive(letter);
        QApplication::restoreOverrideCursor();
    });
}

}  // namespace quor::app
