/*
 * Lets the user pick a storage, a drive or a file, opens it under a drive letter and then names
 * that letter on a closing page. The constructor builds both pages; entering the first refills the
 * list and the letters and empties the choice. Selecting a row writes location_ and switches the
 * Next button, and "Other" feeds a file from the dialog into the same list. pageNext hands
 * location_, the letter and the read-only choice to openVidavez; on success it stores letter_,
 * which the closing page reads on entry.
 */
#include "app/gui/open_wizard.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/gui/gui_open_ui.h"
#include "app/gui/vidavez_list.h"
#include "app/vidavez_open.h"
#include "quor/client/control_device.h"
#include "quor/client/registry_key.h"
#include "ui/resources.h"
#include "ui/round_button.h"

namespace quor::app {

namespace {

constexpr int kOtherButton = 1009;
// Serves both as the first entry of the letter box and as the text pageNext compares with, so the
// two uses must stay the same string.
const QString kFirstAvailable = QStringLiteral("First Available");

QString q(const std::u16string& text) { return QString::fromStdU16String(text); }

// True only for exactly a letter and a colon: "e:" passes, "e:/" does not.
bool isDrive(const std::u16string& path) {
    return path.size() == 2 && path[1] == u':' &&
           ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z'));
}

// Bit 0 of the mask stands for A, bit 1 for B and so on. The search starts at C, so A and B are
// never handed out. With used = 0x0D (A, C and D taken) the answer is E; with C to Z all taken it
// is 0.
char16_t lowestFreeLetter(std::uint32_t used) {
    for (char16_t c = u'C'; c <= u'Z'; ++c)
        if ((used & (1u << (c - u'A'))) == 0) return c;
    return 0;
}

QWidget* pageHeading(WizardPage* page, const QString& title) {
    auto* heading = new QLabel(title, page);
    QFont bold = heading->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.15);
    heading->setFont(bold);
    return heading;
}

}  // namespace

OpenWizard::OpenWizard(WizardEnvironment& environment, QWidget* parent)
    : WizardFrame(environment.fonts, parent), env_(environment) {
    const QString chooseTitle = QStringLiteral("Quorvane Zudedud Vidavez - Open Disk");
    auto* choose = new WizardPage(*this, 235, chooseTitle);
    auto* layout = new QVBoxLayout(choose);
    layout->setContentsMargins(16, 10, 16, 6);
    layout->addWidget(pageHeading(choose, chooseTitle));
    layout->addWidget(
        new QLabel(QStringLiteral("Choose a device to be used for your Quorvane Zudedud Vidavez:"), choose));
    auto* row = new QHBoxLayout();
    list_ = new VidavezList(env_.control, env_.recent, VidavezList::kName | VidavezList::kLocation | VidavezList::kSize,
                            VidavezList::kEncrypted | VidavezList::kTraveler | VidavezList::kRecent, choose);
    list_->setObjectName(QStringLiteral("storageList"));
    row->addWidget(list_, 1);
    auto* other = ui::withId(new QPushButton(choose), kOtherButton);
    other->setFixedSize(100, 44);
    other->setAutoDefault(false);
    otherRound_.attach(other);
    otherRound_.setImage(ui::bitmap(217), QStringLiteral("Other"), ui::RoundButton::kCaptionRight);
    choose->bindCommand(other);
    row->addWidget(other, 0, Qt::AlignTop);
    layout->addLayout(row);
    auto* letterRow = new QHBoxLayout();
    letterRow->addWidget(new QLabel(QStringLiteral("Assign Drive:"), choose));
    letters_ = new QComboBox(choose);
    letters_->setObjectName(QStringLiteral("assignDrive"));
    letterRow->addWidget(letters_);
    letterRow->addStretch();
    layout->addLayout(letterRow);
    readOnly_ = new QCheckBox(QStringLiteral("Open Quorvane Zudedud Vidavez as readonly"), choose);
    readOnly_->setObjectName(QStringLiteral("readOnly"));
    layout->addWidget(readOnly_);
    pages_[kChoose] = choose;
    addPage(choose);

    // The one place that fills location_ from the list. Next is enabled only while a path is
    // selected, which is the same condition pageNext checks again.
    connect(list_, &QTreeWidget::itemSelectionChanged, this, [this] {
        location_ = list_->selectedPath();
        enableButton(kNextButton, !location_.empty());
    });
    connect(list_, &QTreeWidget::itemActivated, this, [this] { command(1158); });

    auto* done = new WizardPage(*this, 221, QStringLiteral("Congratulations!"));
    auto* doneLayout = new QVBoxLayout(done);
    doneLayout->setContentsMargins(16, 10, 16, 6);
    doneLayout->addWidget(pageHeading(done, QStringLiteral("Congratulations!")));
    doneLayout->addWidget(new QLabel(QStringLiteral("You have made Quorvane Zudedud Vidavez available."), done));
    driveLine_ = ui::withId(new QLabel(done), 1164);
    doneLayout->addWidget(driveLine_);
    folderLine_ = new QLabel(done);
    folderLine_->setObjectName(QStringLiteral("driveFolder"));
    folderLine_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    doneLayout->addWidget(folderLine_);
    doneLayout->addStretch();
    pages_[kCongratulations] = done;
    addPage(done);
}

// Entering the choice page starts afresh: the letters are read from the drives in use at that
// moment, and the location is emptied after the list refresh, so that nothing chosen earlier
// survives with Next disabled.
bool OpenWizard::pageEnter(WizardPage& page) {
    if (&page == pages_[kCongratulations]) {
        setMode(2);
        driveLine_->setText(QStringLiteral("Your Quorvane Zudedud Vidavez is avaliable on drive ") + QChar(letter_) +
                            QStringLiteral(":"));
        folderLine_->setText(driveFolderLine(letter_));
        return true;
    }
    setMode(0);
    list_->refreshList();
    letters_->clear();
    letters_->addItem(kFirstAvailable);
    const std::uint32_t used = client::logicalDrives();
    for (char16_t c = u'C'; c <= u'Z'; ++c)
        if ((used & (1u << (c - u'A'))) == 0) letters_->addItem(QChar(c) + QStringLiteral(":"));
    letters_->setCurrentIndex(0);
    location_.clear();
    enableButton(kNextButton, false);
    return true;
}

// The callback judges each file picked in the dialog: a kind of 0 shows the error and refuses the
// file. An empty result means nothing was chosen and leaves the list and the recent files
// untouched.
void OpenWizard::chooseOtherFile() {
    const QString filter = QStringLiteral("Quorvane Volumes (*.vol);;ISO Image (*.iso);;All Files (*)");
    const QString chosen = env_.openFile(this, filter, [this](const QString& file) {
        if (vidavezKind(env_.control, file.toStdU16String()) != 0) return true;
        env_.showError(this, q(kNotVidavezText));
        return false;
    });
    if (chosen.isEmpty()) return;
    const std::u16string path = chosen.toStdU16String();
    // The row has to exist before it can be selected by its path. The file joins the recent ones
    // here already, whether or not it is opened afterwards.
    list_->addFileRow(path);
    list_->selectPath(path);
    env_.recent.add(path);
}

// Returns -1 when nothing was opened, be it for a foreign page, an empty choice or an outcome
// other than Opened; otherwise the closing page.
int OpenWizard::pageNext(WizardPage& page) {
    if (&page != pages_[kChoose] || location_.empty()) return -1;
    std::u16string location = location_;
    // Decided before location may be replaced by the volume found on the drive. The flag keeps
    // such a choice out of the recent files below, even though location then no longer looks like
    // a drive.
    const bool drive = isDrive(location);
    if (drive) {
        if (const auto volume = travelerVolume(location[0])) location = *volume;
    }
    // "First Available" is resolved against the drives in use now, not those seen when the page
    // was entered. Any other entry has the form "E:", whose first character is the letter.
    const QString chosen = letters_->currentText();
    const char16_t letter =
        chosen == kFirstAvailable ? lowestFreeLetter(client::logicalDrives()) : chosen.at(0).unicode();
    const OpenResult result = openVidavez(env_.control, env_.openUi, location, letter, readOnly_->isChecked());
    if (result.outcome != OpenResult::Opened) return -1;
    if (!drive) env_.recent.add(location);
    // The letter comes from the result, not from the request, so the closing page names the one
    // reported by openVidavez.
    letter_ = result.letter;
    return kCongratulations;
}

bool OpenWizard::pageCommand(WizardPage& page, int id) {
    if (&page != pages_[kChoose] || id != kOtherButton) return false;
    chooseOtherFile();
    return true;
}

}  // namespace quor::app
