// The manager window: a one-page wizard listing the open storages (drive, name, location, size,
// read-only) that refreshes, removes and, for storages inside an ISO image, offers burning.
#pragma once

#include <QPushButton>
#include <QTableWidget>

#include <cstdint>

#include "app/gui/wizard_frame.h"
#include "ui/round_button.h"

class QLabel;
class QMenu;

namespace quor::app {

class ApplicationBase;

class ManagerWindow : public WizardFrame {
    Q_OBJECT
  public:
    static constexpr int kList = 1002;
    static constexpr int kRemove = 1003;
    static constexpr int kRefresh = 1004;
    // The line that names a newer (or older) installed driver waiting for the storages to close.
    static constexpr int kDriverState = 1005;
    static constexpr int kBurn = 103;
    // The row action that opens the drive's folder in the file manager.
    static constexpr int kOpenFolder = 104;
    // The refresh button's command may also come with this offset added.
    static constexpr int kRefreshAlias = kRefresh + 39009;
    static constexpr int kDiskRole = Qt::UserRole;
    static constexpr int kEmbeddedRole = Qt::UserRole + 1;
    static constexpr int kContainerRole = Qt::UserRole + 2;
    static constexpr int kLetterRole = Qt::UserRole + 3;

    explicit ManagerWindow(ApplicationBase& app);

    // Lists every disk the driver has; a disk that cannot be asked is left out.
    void refresh();
    QTableWidget* list() const { return list_; }
    WizardPage* listPage() const { return page_; }
    QPushButton* removeButton() const { return removeButton_; }
    QLabel* driverState() const { return driverState_; }
    // The context menu of a row, as shown on a right click.
    void buildRowMenu(QMenu& menu, int row);

    bool pageEnter(WizardPage& page) override;
    bool pageCommand(WizardPage& page, int id) override;

  private:
    void removeSelected();
    void burnSelected();
    void selectionChanged();
    void exploreRow(int row);

    ApplicationBase& app_;
    WizardPage* page_;
    QTableWidget* list_;
    QPushButton* removeButton_;
    QPushButton* refreshButton_;
    QLabel* driverState_;
    ui::RoundButton removeRound_;
    ui::RoundButton refreshRound_;
};

}  // namespace quor::app
