/*
 * Guides the user through creating an encrypted storage on a device, in a volume file or in an ISO
 * image. The pages fill name_, type_, location_, size_ and password_; entering Create Disk
 * schedules startCreation, which creates a disk and picks the task to run. The task reports
 * through begin, progress, confirm and done, which pass widget work to the GUI thread as queued
 * calls. finishCompletion then assigns a drive letter and decorates the drive, while after a
 * failure or cancel the created disk is removed. The task must end before disk_ is released,
 * because it works on that device.
 */
#include "app/gui/create_wizard.h"

#include <fcntl.h>
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <QApplication>
#include <QButtonGroup>
#include <QDateTime>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QProgressBar>
#include <QProgressDialog>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>

#include "app/device_cleaning.h"
#include "app/gui/gui_open_ui.h"
#include "app/gui/keypad_dialog.h"
#include "app/gui/step_header.h"
#include "app/gui/vidavez_list.h"
#include "app/vidavez_open.h"
#include "quor/client/control_device.h"
#include "quor/client/disk_device.h"
#include "quor/client/file_utils.h"
#include "quor/client/quor_error.h"
#include "quor/client/registry_key.h"
#include "quor/client/settings_store.h"
#include "quor/imaging/autorun_file.h"
#include "quor/platform/files.h"
#include "quor/platform/runtime_root.h"
#include "quor/platform/utf.h"
#include "quor/platform/win_error.h"
#include "ui/font_cache.h"
#include "ui/image_button.h"
#include "ui/resources.h"
#include "ui/round_button.h"

namespace quor::app {

namespace {

// The four tables below and typeRadios_ share one index, so a new kind must be added at the same
// place in each. pageEnter also counts on index 3 being the ISO image.
constexpr int kTypeIds[4] = {CreateWizard::kEntireDevice, CreateWizard::kPartOfDevice, CreateWizard::kPartOfHardDisk,
                             CreateWizard::kIsoImage};
constexpr const char* kTypeCaptions[4] = {"An entire USB Device", "Part of a USB Device", "Part of a Hard Disk",
                                          "An ISO CD/DVD Image"};
constexpr int kTypePictureIds[4] = {1141, 1142, 1143, 1144};
constexpr int kTypeBitmaps[4] = {203, 193, 191, 192};

// Within each of the two groups of kSizes the entries must rise in size, because
// updateSizeControls steps down through them to find the next smaller choice that fits.
struct SizeChoice {
    int id;
    const char* caption;
    std::uint64_t bytes;
};
// Volume sizes (1090 to 1096), then the image sizes (1098, 1099).
constexpr SizeChoice kSizes[9] = {{1090, "10 MB", 10485760ull},
                                  {1091, "100 MB", 104857600ull},
                                  {1092, "500 MB", 524288000ull},
                                  {1093, "1 GB", 1073741824ull},
                                  {1094, "2 GB", 2147483648ull},
                                  {1095, "4 GB", 4294967296ull},
                                  {1096, "10 GB", 10737418240ull},
                                  {1098, "CD Image (700 MB)", 734003200ull},
                                  {1099, "DVD Image (4 GB)", 4294967296ull}};
// Splits kSizes: indexes 0 to 6 are offered for volumes, 7 and 8 for ISO images.
constexpr int kFirstImageSize = 7;
constexpr int kBurnButton = 103;
constexpr std::size_t kMaxPath = 260;

const QString kProductPrefix = QStringLiteral("Quorvane Zudedud Vidavez - ");

QString q(const std::u16string& text) { return QString::fromStdU16String(text); }

QLabel* makeLabel(QWidget* parent, const QString& value, int id = 0) {
    auto* label = new QLabel(value, parent);
    label->setWordWrap(true);
    if (id != 0) ui::withId(label, id);
    return label;
}

// The size of the traveler program that an image will carry; 0 when it cannot be read (creation
// then says why).
std::uint64_t fileSize(const std::u16string& path) {
    // The overload with an error code is used so that an unreadable file gives 0 and no exception.
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(platform::utf16ToUtf8(path), error);
    return error ? 0 : static_cast<std::uint64_t>(size);
}

QLineEdit* readOnlyField(QWidget* parent, int id) {
    auto* field = ui::withId(new QLineEdit(parent), id);
    field->setReadOnly(true);
    return field;
}

// A round picture button with its caption, reporting its clicks to the page under its id. The
// owner keeps the control; it goes before the button does.
QPushButton* makeRoundButton(WizardPage* page, int id, int bitmap, const QString& caption,
                             std::vector<std::unique_ptr<ui::RoundButton>>& owner) {
    auto* button = ui::withId(new QPushButton(page), id);
    button->setFixedSize(140, 44);
    // Keeps Enter in a field from pressing this button in place of the wizard's own default.
    button->setAutoDefault(false);
    owner.push_back(std::make_unique<ui::RoundButton>());
    owner.back()->attach(button);
    owner.back()->setImage(ui::bitmap(bitmap), caption, ui::RoundButton::kCaptionRight);
    page->bindCommand(button);
    return button;
}

// The lowest letter from C to Z that names no drive now; 0 when all are taken.
char16_t lowestFreeLetter(std::uint32_t used) {
    // Bit 0 of the mask stands for A, so C is bit 2. With used = 13 (A, C and D taken) the loop
    // passes C and D and returns E.
    for (char16_t c = u'C'; c <= u'Z'; ++c)
        if ((used & (1u << (c - u'A'))) == 0) return c;
    return 0;
}

// An empty path counts as relative. Absolute means a leading slash or a colon in second place:
// "x.vol" is relative, "/home/x.vol" and "E:\x.vol" are not.
bool isRelative(const std::u16string& path) {
    return path.empty() || (path[0] != u'/' && !(path.size() >= 2 && path[1] == u':'));
}

}  // namespace

CreateWizard::CreateWizard(WizardEnvironment& environment, QWidget* parent)
    : WizardFrame(environment.fonts, parent), env_(environment), createdDisk_(client::kNoDisk) {
    // The pages must be added in the order of the Page values: pageIndex() is compared with those
    // values throughout, and pagePrevious subtracts one to step back.
    buildIdentify();
    buildLocation();
    buildSelectSize();
    buildEnterPin();
    buildSummary();
    buildCreateDisk();
    buildCongratulations();
    estimateTimer_.setInterval(250);
    connect(&estimateTimer_, &QTimer::timeout, this, [this] { updateEstimate(); });
    // PIN entry goes through this replaceable function; pageNext and pageCommand both call it and
    // afterwards look at password_.
    runPinEntry = [](CreateWizard& wizard) { return wizard.enterPin(); };
}

CreateWizard::~CreateWizard() {
    // A running task stops at its next block; what it wrote stays.
    stopTask();
    // A storage that was finished stays open after the wizard closes; an unfinished one must not
    // be left behind as a disk.
    if (!complete_) removeCreatedDisk();
    // Wiped only after the task has been stopped. explicit_bzero is used because the compiler may
    // drop a plain memset on memory that is about to be freed.
    explicit_bzero(password_.data(), password_.size());
}

QString CreateWizard::defaultName(const QDateTime& time) {
    // "%b%d%y%H%M" in the C locale: the month's English abbreviation, then day, year, hour, minute.
    const QString formatted = QLocale::c().toString(time, QStringLiteral("MMMddyyHHmm"));
    // The first letter is already a capital and the digits are not changed by toUpper, so "Mar"
    // followed by its digits becomes "MAR" with the same digits.
    return formatted.left(1) + formatted.mid(1).toUpper();
}

// Gives every page a vertical layout that begins with its title and its own step header. The build
// methods cast page->layout() to QVBoxLayout, so another layout type here would break them.
WizardPage* CreateWizard::makePage(Page which, int templateId, const QString& title) {
    auto* page = new WizardPage(*this, templateId, title);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(16, 10, 16, 6);
    auto* heading = new QLabel(title, page);
    QFont bold = heading->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.15);
    heading->setFont(bold);
    layout->addWidget(heading);
    headers_[which] = new StepHeader(page);
    layout->addWidget(headers_[which]);
    pages_[which] = page;
    addPage(page);
    return page;
}

void CreateWizard::buildIdentify() {
    WizardPage* page = makePage(kIdentify, 170, kProductPrefix + QStringLiteral("Identify"));
    auto* layout = static_cast<QVBoxLayout*>(page->layout());
    layout->addWidget(makeLabel(page, QStringLiteral("Please provide a name for your new Quorvane Zudedud Vidavez:")));
    nameEdit_ = ui::withId(new QLineEdit(page), 1125);
    layout->addWidget(nameEdit_);
    // textEdited reports only the user's typing. The default name is put in with setText, which
    // does not come through here, so pageEnter sets name_ itself.
    connect(nameEdit_, &QLineEdit::textEdited, this, [this](const QString& value) {
        name_ = value.toStdU16String();
        enableButton(kNextButton, !name_.empty());
    });
    auto* group = new QButtonGroup(page);
    auto* grid = new QGridLayout();
    for (int i = 0; i < 4; ++i) {
        auto* picture = ui::withId(new QLabel(page), kTypePictureIds[i]);
        picture->setPixmap(ui::bitmap(kTypeBitmaps[i]));
        typeRadios_[i] = ui::withId(new QRadioButton(QString::fromLatin1(kTypeCaptions[i]), page), kTypeIds[i]);
        group->addButton(typeRadios_[i]);
        // Two kinds to a row, each taking a picture column and a button column: i = 3 lands in row
        // 1, columns 2 and 3.
        grid->addWidget(picture, i / 2, (i % 2) * 2);
        grid->addWidget(typeRadios_[i], i / 2, (i % 2) * 2 + 1);
        // clicked is not sent by setChecked, so restoring the buttons in pageEnter does not run
        // chooseType, which would clear a location already entered.
        connect(typeRadios_[i], &QRadioButton::clicked, this, [this, i] { chooseType(kTypeIds[i]); });
    }
    layout->addLayout(grid);
    travelerNote_ = makeLabel(page, {});
    travelerNote_->setObjectName(QStringLiteral("travelerNote"));
    travelerNote_->setStyleSheet(QStringLiteral("color: #555;"));
    layout->addWidget(travelerNote_);
    layout->addStretch();
}

void CreateWizard::buildLocation() {
    WizardPage* page = makePage(kLocation, 194, kProductPrefix + QStringLiteral("Location"));
    auto* layout = static_cast<QVBoxLayout*>(page->layout());
    deviceText_ = makeLabel(page, QStringLiteral("Choose a device to be used for your Quorvane Zudedud Vidavez:"));
    layout->addWidget(deviceText_);
    deviceList_ = new VidavezList(env_.control, env_.recent, VidavezList::kLocation | VidavezList::kSize,
                                  VidavezList::kRemovable | VidavezList::kTraveler, page);
    deviceList_->setObjectName(QStringLiteral("deviceList"));
    layout->addWidget(deviceList_);
    noDevice_ = makeLabel(page, QStringLiteral("No USB device is plugged in. Plug one in and come back to this page "
                                               "with Back and Next, or choose another kind of storage."));
    noDevice_->setObjectName(QStringLiteral("noDevice"));
    noDevice_->setStyleSheet(QStringLiteral("QLabel { border: 1px solid #9aa6d8; padding: 12px; }"));
    noDevice_->hide();
    layout->addWidget(noDevice_);
    connect(deviceList_, &QTreeWidget::itemSelectionChanged, this, [this] {
        // Refilling the list changes the selection as well; while the flag is set, location_ keeps
        // the drive chosen earlier so that pageEnter can select it again.
        if (updatingLocation_) return;
        location_ = deviceList_->selectedDrive();
        guard([this] { checkLocation(); });
    });
    fileText_ = makeLabel(page, QStringLiteral("Select File Location:"));
    layout->addWidget(fileText_);
    auto* row = new QHBoxLayout();
    locationEdit_ = ui::withId(new QLineEdit(page), 1133);
    row->addWidget(locationEdit_);
    browse_ = makeRoundButton(page, 1009, 217, QStringLiteral("Browse"), roundButtons_);
    row->addWidget(browse_);
    layout->addLayout(row);
    // textChanged, unlike textEdited, is also sent for setText, which is how a path picked with
    // Browse reaches location_ and gets checked.
    connect(locationEdit_, &QLineEdit::textChanged, this, [this](const QString& value) {
        if (updatingLocation_) return;
        location_ = value.toStdU16String();
        guard([this] { checkLocation(); });
    });
    auto* warning = new QHBoxLayout();
    warningIcon_ = ui::withId(new QLabel(page), 1135);
    warningIcon_->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(32, 32));
    warningIcon_->setAlignment(Qt::AlignTop);
    warningText_ = makeLabel(page, {}, 1136);
    warning->addWidget(warningIcon_);
    warning->addWidget(warningText_, 1);
    layout->addLayout(warning);
    layout->addStretch();
}

void CreateWizard::buildSelectSize() {
    WizardPage* page = makePage(kSelectSize, 166, kProductPrefix + QStringLiteral("Select Size"));
    auto* layout = static_cast<QVBoxLayout*>(page->layout());

    // The page holds two panels and shows one of them: a plain warning for an entire device, whose
    // size is not a choice, and the size buttons for the other kinds.
    entireDevice_ = new QWidget(page);
    auto* entire = new QGridLayout(entireDevice_);
    entire->addWidget(
        makeLabel(entireDevice_,
                  QStringLiteral("The entire device has been selected. If you wish to change, click the Back button"),
                  1134),
        0, 0, 1, 2);
    auto* icon = ui::withId(new QLabel(entireDevice_), 1135);
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(32, 32));
    entire->addWidget(icon, 1, 0, Qt::AlignTop);
    // The icon's column is as wide as the icon; the warning takes the rest of the page.
    entire->setColumnStretch(1, 1);
    entire->setContentsMargins(0, 0, 0, 0);
    entire->addWidget(makeLabel(entireDevice_,
                                QStringLiteral("Warning: Selecting the entire disk device will cause all files and "
                                               "documents on the target volume to be deleted."),
                                1136),
                      1, 1);
    layout->addWidget(entireDevice_);

    sizeChoices_ = new QWidget(page);
    auto* choices = new QGridLayout(sizeChoices_);
    choices->setContentsMargins(0, 0, 0, 0);
    choices->addWidget(
        makeLabel(sizeChoices_, QStringLiteral("Select required size for your new Quorvane Zudedud Vidavez:")), 0, 0, 1,
        4);
    choices->addWidget(makeLabel(sizeChoices_, QStringLiteral("Max Available Size:")), 1, 0);
    maxSizeText_ = makeLabel(sizeChoices_, {}, 1126);
    choices->addWidget(maxSizeText_, 1, 1, 1, 3);
    auto* sizeGroup = new QButtonGroup(sizeChoices_);
    for (int i = 0; i < 9; ++i) {
        sizeRadios_[i] =
            ui::withId(new QRadioButton(QString::fromLatin1(kSizes[i].caption), sizeChoices_), kSizes[i].id);
        sizeGroup->addButton(sizeRadios_[i]);
        // Both groups use the same cells, which works because only one group is visible at a time.
        // i = 5 goes to row 3, column 1; the second image size, i = 8, has slot 1 and goes to row
        // 3, column 0.
        const int slot = i < kFirstImageSize ? i : i - kFirstImageSize;
        choices->addWidget(sizeRadios_[i], 2 + slot % 4, slot / 4);
        connect(sizeRadios_[i], &QRadioButton::toggled, this, [this] { updateSizeControls(); });
    }
    otherRadio_ = ui::withId(new QRadioButton(QStringLiteral("Other"), sizeChoices_), 1097);
    sizeGroup->addButton(otherRadio_);
    connect(otherRadio_, &QRadioButton::toggled, this, [this] { updateSizeControls(); });
    otherEdit_ = ui::withId(new QLineEdit(sizeChoices_), 1100);
    // Allows digits with at most one point, and so also an empty text or a lone point;
    // sizeFromControls gives 0 for these, which the minimum size then refuses.
    otherEdit_->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*\\.?[0-9]*")), otherEdit_));
    connect(otherEdit_, &QLineEdit::textChanged, this, [this] { updateSizeNext(); });
    auto* unitGroup = new QButtonGroup(sizeChoices_);
    mbRadio_ = ui::withId(new QRadioButton(QStringLiteral("MB"), sizeChoices_), 1017);
    gbRadio_ = ui::withId(new QRadioButton(QStringLiteral("GB"), sizeChoices_), 1016);
    unitGroup->addButton(mbRadio_);
    unitGroup->addButton(gbRadio_);
    // One connection serves both units: in an exclusive group, choosing GB also unchecks MB, so
    // mbRadio_ toggles either way.
    connect(mbRadio_, &QRadioButton::toggled, this, [this] { updateSizeNext(); });
    choices->addWidget(otherRadio_, 6, 0);
    choices->addWidget(otherEdit_, 6, 1);
    choices->addWidget(mbRadio_, 6, 2);
    choices->addWidget(gbRadio_, 6, 3);
    isoNote_ = makeLabel(sizeChoices_, {});
    choices->addWidget(isoNote_, 7, 0, 1, 4);
    layout->addWidget(sizeChoices_);
    layout->addStretch();
}

void CreateWizard::buildEnterPin() {
    WizardPage* page = makePage(kEnterPin, 196, kProductPrefix + QStringLiteral("Enter PIN"));
    auto* layout = static_cast<QVBoxLayout*>(page->layout());
    layout->addWidget(makeLabel(page, QString::fromUtf8(kPinOnlySecretText)));
    layout->addStretch();
    layout->addWidget(makeRoundButton(page, 1120, 206, QStringLiteral("Change &PIN"), roundButtons_), 0,
                      Qt::AlignCenter);
    layout->addStretch();
}

void CreateWizard::buildSummary() {
    WizardPage* page = makePage(kSummary, 168, kProductPrefix + QStringLiteral("Summary"));
    auto* layout = static_cast<QVBoxLayout*>(page->layout());
    layout->addWidget(
        makeLabel(page, QStringLiteral("Please confirm the configuration settings below are correct or click "
                                       "Back button to correct")));
    auto* grid = new QGridLayout();
    summaryName_ = readOnlyField(page, 1125);
    summaryType_ = readOnlyField(page, 1129);
    summaryLocation_ = readOnlyField(page, 1128);
    summarySize_ = readOnlyField(page, 1100);
    const std::pair<const char*, QLineEdit*> rows[] = {
        {"Name:", summaryName_}, {"Type:", summaryType_}, {"Location:", summaryLocation_}, {"Size:", summarySize_}};
    int r = 0;
    for (const auto& [caption, field] : rows) {
        grid->addWidget(makeLabel(page, QString::fromLatin1(caption)), r, 0);
        grid->addWidget(field, r++, 1);
    }
    layout->addLayout(grid);
    layout->addStretch();
}

void CreateWizard::buildCreateDisk() {
    WizardPage* page = makePage(kCreateDisk, 169, kProductPrefix + QStringLiteral("Create Disk"));
    auto* layout = static_cast<QVBoxLayout*>(page->layout());
    layout->addWidget(
        makeLabel(page, QStringLiteral("Please wait while your Quorvane Zudedud Vidavez is Configured.")));
    layout->addWidget(makeLabel(page, QStringLiteral("This may take some while depending on the location and amount "
                                                     "Quorvane storage space is configured.")));
    bar_ = ui::withId(new QProgressBar(page), 1018);
    bar_->setTextVisible(false);
    layout->addWidget(bar_);
    auto* row = new QHBoxLayout();
    percent_ = makeLabel(page, QStringLiteral("0"), 1019);
    percent_->setWordWrap(false);
    row->addWidget(percent_);
    row->addWidget(new QLabel(QStringLiteral("%"), page));
    row->addStretch();
    layout->addLayout(row);
    status_ = makeLabel(page, {}, 1082);
    layout->addWidget(status_);
    layout->addStretch();
}

void CreateWizard::buildCongratulations() {
    WizardPage* page = makePage(kCongratulations, 221, QStringLiteral("Congratulations!"));
    auto* layout = static_cast<QVBoxLayout*>(page->layout());
    for (const char* line :
         {"Congratulations! ", "You have successfully created new Quorvane Zudedud Vidavez.",
          "The file manager should open the new drive's folder automatically but if it doesn't, don't worry, your "
          "new secured storage is still accesible to you.",
          "Look for the Quorvane icon or the first 11 characters of the identification you provided next to the "
          "drive letter allocated for your new storage.",
          "Drag and drop files to the new storage and they are automatically encrypted."})
        layout->addWidget(makeLabel(page, QString::fromLatin1(line)));
    driveLine_ = makeLabel(page, {}, 1164);
    driveLine_->hide();
    layout->addWidget(driveLine_);
    folderLine_ = makeLabel(page, {});
    folderLine_->setObjectName(QStringLiteral("driveFolder"));
    folderLine_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    folderLine_->hide();
    layout->addWidget(folderLine_);
    layout->addStretch();
    // A new image can go to a disc straight away, as the manager offers for any open image.
    burn_ = makeRoundButton(page, kBurnButton, 217, QStringLiteral("Burn CD/DVD"), roundButtons_);
    burn_->setFixedWidth(180);
    burn_->hide();
    layout->addWidget(burn_, 0, Qt::AlignRight);
}

bool CreateWizard::travelerProgramPresent() const {
    std::error_code error;
    return std::filesystem::is_regular_file(platform::localPath(travelerProgramPath(env_.programFolder)), error);
}

// For the device kinds location_ names just the drive and the volume file's fixed name is added:
// "E:" becomes "E:\quorvane.vol". In the other cases location_ is already the target itself.
std::u16string CreateWizard::vidavezPath() const {
    if (type_ == kPartOfDevice || (type_ == kEntireDevice && traveler_)) return location_ + u"\\quorvane.vol";
    return location_;
}

// Resolves a relative entry for checking only and leaves location_ as typed; computeMaxSize makes
// the change permanent when the page is left forward.
std::u16string CreateWizard::storagePathAbsolute() const {
    const std::u16string path = vidavezPath();
    return isRelative(path) ? env_.documentsFolder + u"/" + path : path;
}

void CreateWizard::markStep(int step) {
    for (StepHeader* header : headers_) header->setCurrentStep(step);
}

// Location and sizes belong to one kind of storage, so a real change drops them. Choosing the same
// kind again keeps what was entered.
void CreateWizard::chooseType(int type) {
    if (type == type_) return;
    type_ = type;
    location_.clear();
    size_ = 0;
    maxSize_ = 0;
    sizeChosen_ = false;
}

bool CreateWizard::pageEnter(WizardPage& page) {
    const int index = pageIndex(&page);
    // The Congratulations page comes after the last step, so the headers keep their mark there.
    if (index <= kCreateDisk) markStep(index);
    switch (index) {
        case kIdentify: {
            setMode(0);
            const bool travelerProgram = travelerProgramPresent();
            typeRadios_[3]->setEnabled(travelerProgram);
            travelerNote_->setText(
                travelerProgram ? QString()
                                : QStringLiteral("Traveler software: not available. The travel program (quortravel) is "
                                                 "not installed beside this program, so storages on removable media "
                                                 "are made without it and ISO images, which always carry it, cannot "
                                                 "be made."));
            if (type_ == kNoType) chooseType(kEntireDevice);
            for (int i = 0; i < 4; ++i) typeRadios_[i]->setChecked(kTypeIds[i] == type_);
            // A name already given survives going back. The default is selected so that typing
            // replaces it.
            if (name_.empty()) {
                name_ = defaultName(QDateTime::currentDateTime()).toStdU16String();
                nameEdit_->setText(q(name_));
                nameEdit_->selectAll();
            }
            enableButton(kNextButton, !name_.empty());
            return true;
        }
        case kLocation: {
            setMode(1);
            const bool device = type_ == kEntireDevice || type_ == kPartOfDevice;
            for (QWidget* w : std::initializer_list<QWidget*>{deviceText_, deviceList_}) w->setVisible(device);
            for (QWidget* w : std::initializer_list<QWidget*>{fileText_, locationEdit_, browse_})
                w->setVisible(!device);
            noDevice_->hide();
            // From here until it is cleared, the list and the edit field are changed by code, and
            // their signals must not overwrite location_.
            updatingLocation_ = true;
            if (device) {
                int filter = VidavezList::kRemovable | VidavezList::kTraveler;
                if (type_ == kEntireDevice && !traveler_) filter |= VidavezList::kEncrypted;
                deviceList_->setFilter(filter);
                deviceList_->refreshList();
                // An empty list and a Next that stays off would say nothing: the page says why.
                const bool none = deviceList_->topLevelItemCount() == 0;
                deviceList_->setVisible(!none);
                noDevice_->setVisible(none);
                // A drive chosen before stays chosen while it is still offered.
                if (location_.empty() || !deviceList_->selectDrive(location_)) location_.clear();
                updatingLocation_ = false;
                // Called by hand because the signals that would have started the check were held
                // back.
                checkLocation();
                return true;
            }
            // The suggested path is built from the name once; after that the path stays, even if
            // the user goes back and changes the name.
            if (location_.empty())
                location_ = env_.documentsFolder + u"/" + name_ + (type_ == kIsoImage ? u".iso" : u".vol");
            locationEdit_->setText(q(location_));
            locationEdit_->selectAll();
            updatingLocation_ = false;
            checkLocation();
            return true;
        }
        case kSelectSize: {
            setMode(1);
            const bool entire = type_ == kEntireDevice;
            entireDevice_->setVisible(entire);
            sizeChoices_->setVisible(!entire);
            if (entire) {
                // The size follows from the device. With the traveler on the device
                // prepareTraveler replaces it later by what is really free.
                size_ = maxSize_;
                enableButton(kNextButton, sizeAcceptable());
                return true;
            }
            maxSizeText_->setText(q(client::formatSize(maxSize_, true)));
            const bool image = type_ == kIsoImage;
            // Shows just the group for this kind. sizeFromControls relies on this visibility when
            // it looks for the chosen button.
            for (int i = 0; i < 9; ++i) sizeRadios_[i]->setVisible((i >= kFirstImageSize) == image);
            travelerBytes_ = image ? fileSize(travelerProgramPath(env_.programFolder)) : 0;
            isoNote_->setText(image ? q(isoSizeNote(travelerBytes_)) : QString());
            isoNote_->setVisible(image);
            // A first visit picks the smallest volume size or the CD image, and MB. sizeChosen_ is
            // cleared when the kind changes, so a choice from the other group is not carried over.
            if (!sizeChosen_) {
                sizeRadios_[image ? kFirstImageSize : 0]->setChecked(true);
                mbRadio_->setChecked(true);
            }
            // currentPage() still names the page being left, and updateSizeNext would return
            // without setting Next; the flag tells it that this page is the one concerned.
            enteringSize_ = true;
            updateSizeControls();
            enteringSize_ = false;
            return true;
        }
        case kEnterPin:
            setMode(1);
            enableButton(kNextButton, !password_.empty());
            return true;
        case kSummary:
            setMode(1);
            summaryName_->setText(q(name_));
            for (int i = 0; i < 4; ++i)
                if (kTypeIds[i] == type_) summaryType_->setText(QString::fromLatin1(kTypeCaptions[i]));
            // Shows the full target, including the volume file's name on a device, and not just
            // the drive that was chosen.
            summaryLocation_->setText(q(vidavezPath()));
            summarySize_->setText(q(client::formatSize(size_, true)));
            return true;
        case kCreateDisk:
            setMode(1);
            enableButton(kNextButton, false);
            enableButton(kBackButton, false);
            bar_->setRange(0, 100);
            bar_->setValue(0);
            percent_->setText(QStringLiteral("0"));
            status_->clear();
            // The creation starts once the page is shown, so a failure names this step.
            QTimer::singleShot(0, this, [this] { guard([this] { startCreation(); }); });
            return true;
        case kCongratulations:
            setMode(2);
            // letter_ stays 0 when no drive letter was free; the lines about the drive then stay
            // hidden.
            if (keepOpen_ && letter_ != 0) {
                driveLine_->setText(QStringLiteral("Your Quorvane Zudedud Vidavez is avaliable on drive ") +
                                    QChar(letter_) + QStringLiteral(":"));
                driveLine_->show();
                folderLine_->setText(driveFolderLine(letter_));
                folderLine_->show();
            }
            burn_->setVisible(type_ == kIsoImage && env_.burnImage != nullptr);
            return true;
        default:
            return true;
    }
}

bool CreateWizard::pageMayLeave(WizardPage& page) {
    // A size once looked at stays the wizard's choice, whichever way the page is left.
    if (pageIndex(&page) == kSelectSize && type_ != kEntireDevice) {
        // Stored even when the controls give 0 or too much. pageNext tests the controls, and
        // startCreation tests size_ once more before anything is written.
        size_ = sizeFromControls();
        sizeChosen_ = true;
    }
    return true;
}

int CreateWizard::pageNext(WizardPage& page) {
    switch (pageIndex(&page)) {
        case kIdentify:
            keepOpen_ = true;
            // Decided each time Identify is left forward, because the location filter, the path,
            // the maximum size and the choice of task all depend on it. The option counts only if
            // the program file is there.
            traveler_ = env_.option(client::kOptionInstallTravelMode) && travelerProgramPresent();
            return kLocation;
        case kLocation:
            // The maximum must be known before the size page is entered, since that page enables
            // its buttons by it. -1 keeps the user on this page.
            return computeMaxSize() ? kSelectSize : -1;
        case kSelectSize:
            return sizeAcceptable() ? kEnterPin : -1;
        case kEnterPin:
            // With no PIN yet, going on opens the entry itself; a PIN entered earlier is kept and
            // not asked for again.
            if (password_.empty() && !runPinEntry(*this)) return -1;
            return password_.empty() ? -1 : kSummary;
        case kSummary:
            return kCreateDisk;
        default:
            return -1;
    }
}

int CreateWizard::pagePrevious(WizardPage& page) {
    const int index = pageIndex(&page);
    // Back works from Location to Summary, one page at a time. The Create Disk page has no way
    // back, because the target may already have been changed.
    return index >= kLocation && index <= kSummary ? index - 1 : -1;
}

bool CreateWizard::pageMayCancel(WizardPage& page) {
    const int index = pageIndex(&page);
    if (index == kCreateDisk) {
        // Without a task and without a completion waiting, there is nothing to pause and the plain
        // question is enough. Otherwise cancelCreation asks and closes the wizard itself, which is
        // why false is returned after it.
        if (!task_ && !completionPending_)
            return env_.askYesNo(this, QStringLiteral("Cancel?"),
                                 QStringLiteral("Are you sure you wish to cancel the set up "
                                                "of your new Quorvane Zudedud Vidavez?"));
        cancelCreation();
        return false;
    }
    if (index == kCongratulations) return true;
    return env_.askYesNo(this, QStringLiteral("Cancel?"),
                         QStringLiteral("Are you sure you wish to cancel the set up of your new Quorvane Zudedud "
                                        "Vidavez?"));
}

int CreateWizard::pageFocusControl(WizardPage& page) {
    switch (pageIndex(&page)) {
        case kIdentify:
            return 1125;
        case kLocation:
            return type_ == kPartOfHardDisk || type_ == kIsoImage ? 1133 : 0;
        default:
            return 0;
    }
}

bool CreateWizard::pageCommand(WizardPage& page, int id) {
    const int index = pageIndex(&page);
    if (index == kEnterPin && id == 1120) {
        // The result is not needed: a broken-off entry leaves the old password_ in place, and Next
        // follows from whether there is one.
        runPinEntry(*this);
        enableButton(kNextButton, !password_.empty());
        return true;
    }
    if (index == kCongratulations && id == kBurnButton) {
        // By now location_ holds the image's full path, set by startCreation. The wizard closes
        // afterwards.
        env_.burnImage(location_);
        closeWith(kResultExitToTray);
        return true;
    }
    if (index == kLocation && id == 1009) {
        const QString filter = type_ == kIsoImage
                                   ? QStringLiteral("ISO Images (*.iso);;All Files (*)")
                                   : QStringLiteral("Quorvane Volumes (*.vol);;ISO Image (*.iso);;All Files (*)");
        const QString chosen = env_.saveFile(this, q(env_.documentsFolder), q(location_), filter);
        if (!chosen.isEmpty()) locationEdit_->setText(chosen);
        return true;
    }
    return false;
}

void CreateWizard::checkLocation() {
    warningIcon_->hide();
    warningText_->hide();
    // Starts from the hopeful answer; only a refusal below turns Next off again. A message without
    // a refusal is a warning that the user may pass.
    enableButton(kNextButton, !location_.empty());
    // An entire device without the traveler holds no volume file, so there is no path to check.
    if (location_.empty() || (type_ == kEntireDevice && !traveler_)) return;
    // The app:: prefix is needed because this method has the same name and would hide the free
    // function.
    const LocationCheck found = app::checkLocation(env_.control, storagePathAbsolute(), false);
    if (!found.message.empty()) {
        warningText_->setText(q(found.message));
        warningIcon_->show();
        warningText_->show();
    }
    if (found.refused()) enableButton(kNextButton, false);
}

bool CreateWizard::computeMaxSize() {
    if (type_ == kEntireDevice) {
        maxSize_ = static_cast<std::uint64_t>(env_.control.getDeviceSize(location_));
        return true;
    }
    if ((type_ == kPartOfHardDisk || type_ == kIsoImage) && isRelative(location_)) {
        // Refused before location_ is changed, so the user finds the entry as typed.
        if (env_.documentsFolder.size() + location_.size() > kMaxPath) {
            env_.showError(this, QStringLiteral("Relative path is too long"));
            return false;
        }
        location_ = env_.documentsFolder + u"/" + location_;
    }
    maxSize_ = client::maxVidavezSize(vidavezPath());
    if (traveler_) {
        // The traveler and its Autorun.inf go beside the volume: at least the fixed reserve.
        const std::uint64_t reserve =
            std::max(kTravelerReserve, fileSize(travelerProgramPath(env_.programFolder)) + (64u << 10));
        // The sizes are unsigned: without the comparison, a reserve larger than the space would
        // wrap round to a huge maximum. 0 makes every size fail the size test.
        maxSize_ = maxSize_ > reserve ? maxSize_ - reserve : 0;
    }
    if (type_ == kIsoImage) maxSize_ = std::min(maxSize_, kIsoLimit);
    return true;
}

void CreateWizard::updateSizeControls() {
    // adjustingSize_ is set while this method itself moves the check mark, because the toggled
    // signals that causes lead straight back here.
    if (type_ == kEntireDevice || adjustingSize_) return;
    const bool image = type_ == kIsoImage;
    const int first = image ? kFirstImageSize : 0;
    const int last = image ? 8 : kFirstImageSize - 1;
    // Decided by the sizes, not read back from the widgets: a page being entered is still disabled.
    const auto allowed = [this](int i) { return maxSize_ >= kSizes[i].bytes; };
    // Stays -1 when Other is chosen, and then no button has to be replaced.
    int checked = -1;
    for (int i = first; i <= last; ++i) {
        sizeRadios_[i]->setEnabled(allowed(i));
        if (sizeRadios_[i]->isChecked()) checked = i;
    }
    // The chosen size may no longer fit after a change of location. With 700 MB of room and 1 GB
    // checked, the search steps down to 500 MB; if even the smallest does not fit, Other is
    // checked.
    if (checked >= 0 && !allowed(checked)) {
        int fallback = checked;
        while (fallback > first && !allowed(fallback)) --fallback;
        // The group's own unchecking of the old choice must not run this again half-way.
        adjustingSize_ = true;
        (allowed(fallback) ? sizeRadios_[fallback] : otherRadio_)->setChecked(true);
        adjustingSize_ = false;
    }
    const bool other = otherRadio_->isChecked();
    for (QWidget* w : std::initializer_list<QWidget*>{otherEdit_, mbRadio_, gbRadio_}) w->setEnabled(other);
    updateSizeNext();
}

std::uint64_t CreateWizard::sizeFromControls() const {
    // isVisibleTo asks whether the button would show inside its panel. isVisible would be false
    // for every button while the page itself is not on screen.
    for (int i = 0; i < 9; ++i)
        if (sizeRadios_[i]->isChecked() && sizeRadios_[i]->isVisibleTo(sizeChoices_)) return kSizes[i].bytes;
    const QString value = otherEdit_->text();
    if (!otherRadio_->isChecked() || value.isEmpty()) return 0;
    // Text equal to the formatted maximum means the maximum to the byte; converting the rounded
    // digits back could come out slightly above or below it.
    if (value.toStdU16String() == client::formatSize(maxSize_, false)) return maxSize_;
    const double number = QLocale::c().toDouble(value);
    const double unit = gbRadio_->isChecked() ? 1073741824.0 : 1048576.0;
    // The fraction of a byte is cut off: "1.5" with GB gives 1,610,612,736 bytes.
    return static_cast<std::uint64_t>(number * unit);
}

// Reads the controls, not size_, so the answer is right while the user is still typing and before
// pageMayLeave stores the value.
bool CreateWizard::sizeAcceptable() const {
    const std::uint64_t size = type_ == kEntireDevice ? maxSize_ : sizeFromControls();
    // An image also holds the traveler program: a smaller one would fail only once created.
    const std::uint64_t smallest = type_ == kIsoImage ? smallestIsoImageSize(travelerBytes_) : kMinSize;
    return size >= smallest && size <= maxSize_;
}

void CreateWizard::updateSizeNext() {
    // Radio toggles reach here from other pages too; the page being entered is not current yet.
    if (currentPage() != pages_[kSelectSize] && !enteringSize_) return;
    enableButton(kNextButton, sizeAcceptable());
}

// Returns false and keeps the earlier PIN when the keypad is not confirmed or gives an empty PIN.
bool CreateWizard::enterPin() {
    KeypadDialog keypad(env_.fonts, this);
    CreatePinValidator validator;
    validator.startEntry(keypad);
    keypad.setName(q(name_));
    keypad.setLocation(q(vidavezPath()));
    keypad.setValidator(&validator);
    if (keypad.run(this) != 1 || validator.password().empty()) return false;
    // The old PIN is wiped first, since the assignment may take new memory and leave the old bytes
    // behind in what it frees.
    explicit_bzero(password_.data(), password_.size());
    password_ = validator.password();
    return true;
}

// Only called for the device kinds, while location_ still begins with the drive letter and colon.
// It runs before the disk is created, so an exception here leaves no disk to remove.
void CreateWizard::prepareTraveler() {
    const std::u16string path = vidavezPath();
    const std::string root = platform::localPath(location_.substr(0, 2) + u"\\");
    // Must come before the traveler and Autorun.inf are written, or the cleaning would remove them
    // again.
    if (type_ == kEntireDevice) cleanEntireDevice(root);
    const std::string file = platform::localPath(path);
    // An old volume file would still take up the space wanted for the new one. A file that does
    // not exist is no error.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) throw client::QuorError(platform::lastErrorFromErrno());
    const std::u16string traveler = client::splitPath(path).first + u"quortravel.exe";
    std::error_code error;
    std::filesystem::copy_file(platform::localPath(travelerProgramPath(env_.programFolder)),
                               platform::localPath(traveler), std::filesystem::copy_options::overwrite_existing, error);
    if (error) throw client::QuorError(platform::windowsErrorFromErrno(error.value()));
    imaging::DosDevicesFolders drives(platform::runtimeDirectory() + "/dosdevices");
    imaging::AutorunFile autorun(drives);
    std::istringstream content(platform::utf16ToUtf8(travelerAutorunText(path)));
    autorun.readFrom(content);
    if (!autorun.write(location_[0], 0)) throw client::QuorError(u"Fail to create Autorun.inf");
    // Measured last, when the old files are gone and the traveler has taken its share, so the
    // volume is sized by what is left.
    if (type_ == kEntireDevice) size_ = client::maxVidavezSize(path);
}

void CreateWizard::cleanEntireDevice(const std::string& root) {
    // A device full of files takes a while: the removal runs beside a window that can stop it.
    std::atomic<bool> abort{false};
    std::atomic<std::uint64_t> removed{0};
    std::atomic<bool> finished{false};
    CleaningResult result;
    // The thread works on locals of this function by reference, so every path must reach the join
    // before they go out of scope. result is no atomic: it is written before finished is set and
    // read only after the join.
    std::thread cleaner([&] {
        result = emptyFolder(root, abort, removed);
        finished = true;
    });
    QProgressDialog progress(q(kCleaningTitle), QStringLiteral("Cancel"), 0, 0, this);
    progress.setObjectName(QStringLiteral("cleaningProgress"));
    progress.setWindowTitle(q(kCleaningTitle));
    progress.setWindowModality(Qt::WindowModal);
    progress.setMinimumDuration(300);
    // Closing and resetting are left to this function, so the window stays until the thread has
    // really ended.
    progress.setAutoClose(false);
    progress.setAutoReset(false);
    QEventLoop loop;
    QTimer poll;
    // Runs on the GUI thread every 50 ms. Cancel only raises the abort flag; the loop ends when
    // the thread reports that it has finished, so a cancelled cleaning is waited for as well.
    connect(&poll, &QTimer::timeout, &loop, [&] {
        if (progress.wasCanceled()) abort = true;
        if (finished) loop.quit();
        progress.setLabelText(q(kCleaningTitle) + QStringLiteral("\n") +
                              QStringLiteral("%1 removed").arg(static_cast<qulonglong>(removed.load())));
    });
    poll.start(50);
    loop.exec();
    cleaner.join();
    progress.close();
    // Either exception leaves startCreation before a disk has been created.
    if (result.aborted) throw client::QuorError(kCleaningAborted);
    if (!result.failure.empty())
        throw client::QuorError(std::u16string(kCleaningFailed) + u"\n\n" + platform::utf8ToUtf16(result.failure));
}

void CreateWizard::startCreation() {
    enableButton(kNextButton, false);
    enableButton(kBackButton, false);
    stopped_ = false;
    begun_ = false;
    // Nothing on the medium is touched for a size the size page would have refused.
    if (type_ != kEntireDevice && (size_ < kMinSize || size_ > maxSize_))
        throw client::QuorError(u"The size of the new storage is outside what the location allows.");
    // The file kinds on a hard disk and in an image put no traveler beside the volume, whatever
    // the option says.
    if (traveler_ && type_ != kIsoImage && type_ != kPartOfHardDisk) prepareTraveler();
    // From here location_ is the whole path. vidavezPath() must not be applied again for a volume
    // on a device, as it would add the file name a second time.
    location_ = vidavezPath();
    // The number is kept before the device is opened, so the destructor can remove the disk even
    // if a later line throws.
    createdDisk_ = env_.control.createDisk();
    disk_ = std::make_unique<client::DiskDevice>(createdDisk_);
    if (type_ == kEntireDevice && !traveler_)
        task_ = std::make_unique<DeviceTask>(*this, env_.control, *disk_, password_, location_, size_, name_);
    else if (type_ == kIsoImage)
        task_ = std::make_unique<IsoImageTask>(*this, *disk_, password_, location_, size_, name_,
                                               travelerProgramPath(env_.programFolder));
    else
        task_ = std::make_unique<VolumeFileTask>(*this, *disk_, password_, location_, size_, name_);
}

// Called from the task, so it only stores the numbers and leaves the widgets to the queued call.
// After a stop it does nothing, which keeps the timer from starting again.
void CreateWizard::begin(std::uint64_t totalUnits, std::uint32_t unitBytes) {
    if (stopped_) return;
    totalUnits_ = totalUnits;
    unitBytes_ = unitBytes;
    unitsDone_ = 0;
    begun_ = true;
    // The bar works with int, so its range is held to 2^30; updateEstimate limits the value in the
    // same way. Percent starts at -1 so that the first 0 counts as a change.
    QMetaObject::invokeMethod(
        this,
        [this] {
            bar_->setRange(0, static_cast<int>(std::min<std::uint64_t>(totalUnits_, 1u << 30)));
            bar_->setValue(0);
            elapsedMs_ = 0;
            shownPercent_ = -1;
            sinceTick_.start();
            estimateTimer_.start();
        },
        Qt::QueuedConnection);
}

// Only notes the position. The timer reads it four times a second, so frequent calls put no load
// on the GUI thread.
void CreateWizard::progress(std::uint64_t unitsDone) {
    if (stopped_) return;
    unitsDone_ = unitsDone;
}

void CreateWizard::done(bool success, const std::u16string& message) {
    if (!success) stopped_ = true;
    const QString text = q(message);
    // Has to be queued: handling the completion destroys the task, which cannot happen from within
    // that task's own call.
    QMetaObject::invokeMethod(
        this, [this, success, text] { onCompleted(success, text); }, Qt::QueuedConnection);
}

bool CreateWizard::confirm(const std::u16string& text, const std::u16string& caption) {
    // The GUI thread may itself be waiting for this task (Cancel answered Yes, the window closing):
    // the question is asked by a queued call, and a stop ends the wait with No instead.
    const auto question = std::make_shared<PendingQuestion>();
    {
        // Tested under the mutex that stopTask also takes, so a stop is either seen here or ends
        // the wait below.
        std::lock_guard lock(questionMutex_);
        if (stopped_) return false;
    }
    QMetaObject::invokeMethod(
        this,
        [this, question, questionText = q(text), questionCaption = q(caption)] {
            // The call may have waited in the queue until after a stop; nobody needs the answer
            // then, and the question is not shown. question is shared, so it stays valid even when
            // confirm has already returned.
            if (stopped_ || !task_) return;
            const bool yes = env_.askYesNo(this, questionCaption, questionText);
            std::lock_guard lock(questionMutex_);
            question->answer = yes;
            questionAnswered_.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock lock(questionMutex_);
    questionAnswered_.wait(lock, [&] { return question->answer.has_value() || stopped_; });
    // A stop without an answer counts as No.
    return question->answer.value_or(false);
}

void CreateWizard::stopTask() {
    {
        // Setting the flag under the mutex closes the gap between a waiting confirm testing its
        // condition and falling asleep; the wake-up could be lost there otherwise.
        std::lock_guard lock(questionMutex_);
        stopped_ = true;
    }
    questionAnswered_.notify_all();
    if (task_) {
        // cancelCreation leaves the task suspended while it asks. A suspended thread could not
        // reach its end, and the reset would wait for it without end.
        task_->resume();
        task_.reset();
    }
}

void CreateWizard::updateEstimate() {
    // restart() returns the time since the last call and begins anew, so the sum is the whole
    // running time.
    elapsedMs_ += sinceTick_.restart();
    const std::uint64_t total = totalUnits_, done = std::min<std::uint64_t>(unitsDone_, totalUnits_);
    const std::uint64_t bytes = unitBytes_;
    bar_->setValue(static_cast<int>(std::min<std::uint64_t>(done, 1u << 30)));
    const std::int64_t seconds = elapsedMs_ / 1000;
    // With 2048 units of 1 MiB and 512 done after 10 seconds, doneKiB is 524,288 and the rate
    // 52,428 KiB a second; the remaining 1,572,864 KiB give 30 seconds, and the percentage is 25.
    const std::uint64_t doneKiB = done * bytes / 1024, totalKiB = total * bytes / 1024;
    const std::uint64_t rate = seconds > 0 ? doneKiB / static_cast<std::uint64_t>(seconds) : 0;
    // No estimate is shown in the first second or below 1 KiB a second, where the division would
    // be by zero.
    if (seconds > 0 && rate > 0) {
        const std::int64_t left = totalKiB > doneKiB ? static_cast<std::int64_t>((totalKiB - doneKiB) / rate) : 0;
        status_->setText(QStringLiteral("Time Left: ") + q(client::formatDuration(left)));
    }
    const int percent = total > 0 ? static_cast<int>(done * 100 / total) : 0;
    if (percent != shownPercent_) {
        shownPercent_ = percent;
        percent_->setText(QString::number(percent));
    }
    if (stopped_ || done >= total) estimateTimer_.stop();
}

void CreateWizard::onCompleted(bool success, const QString& message) {
    if (asking_) {
        // The cancel question is open: its answer decides.
        completionPending_ = true;
        pendingSuccess_ = success;
        pendingMessage_ = message;
        return;
    }
    finishCompletion(success, message);
}

void CreateWizard::failCreation(const QString& message) {
    estimateTimer_.stop();
    // The disk, even one open without a drive letter, goes with the wizard (it is not complete).
    showError(message);
    emit creationFinished(false);
}

// Reached straight from onCompleted, or from cancelCreation when the user chose to go on after the
// task had already ended. The task is destroyed first, since what follows uses the disk it worked
// on.
void CreateWizard::finishCompletion(bool success, const QString& message) {
    completionPending_ = false;
    task_.reset();
    if (!success) {
        failCreation(message);
        return;
    }
    try {
        // With all letters from C to Z taken, the storage stays open without a letter, and this
        // still counts as a success.
        if (const char16_t wanted = lowestFreeLetter(client::logicalDrives()); wanted != 0) {
            disk_->assignDriveLetter(wanted);
            letter_ = disk_->getDriveLetter();
        }
        // Lets go of the device handle; the disk itself stays, and createdDisk_ still allows its
        // removal if one of the next steps throws.
        disk_.reset();
        if (letter_ != 0) decorateNewDrive(letter_);
        if (type_ == kPartOfHardDisk || type_ == kIsoImage) env_.recent.add(location_);
    } catch (const client::QuorError& error) {
        failCreation(q(error.wideMessage()));
        return;
    } catch (const std::exception& error) {
        failCreation(QString::fromLocal8Bit(error.what()));
        return;
    }
    estimateTimer_.stop();
    bar_->setValue(bar_->maximum());
    percent_->setText(QStringLiteral("100"));
    status_->setText(QStringLiteral("Please Wait..."));
    // From here on the destructor keeps the disk, so this must come after every step whose failure
    // should undo the creation.
    complete_ = true;
    QTimer::singleShot(0, this, [this] {
        guard([this] {
            if (type_ == kPartOfHardDisk) env_.recent.add(location_);
            afterOpen(env_.openUi, letter_, false);
            showPage(kCongratulations);
        });
        // Success is judged by the page reached, so listeners hear false if opening the drive or
        // changing the page did not work out.
        emit creationFinished(currentPage() == pages_[kCongratulations]);
    });
}

void CreateWizard::cancelCreation() {
    // Paused so that little more is written while the user thinks. A completion already on its way
    // is parked by onCompleted because asking_ is set.
    if (task_) task_->suspend();
    asking_ = true;
    const bool yes = env_.askYesNo(this, QStringLiteral("Cancel?"),
                                   QStringLiteral("Are you sure you wish to cancel the set up of your new Quorvane "
                                                  "Zudedud Vidavez?"));
    asking_ = false;
    if (!yes) {
        if (task_) task_->resume();
        // Delivers the completion that arrived during the question; otherwise the wizard would
        // stay on this page with no task and no result.
        if (completionPending_) finishCompletion(pendingSuccess_, pendingMessage_);
        return;
    }
    QApplication::setOverrideCursor(Qt::WaitCursor);
    estimateTimer_.stop();
    // The order matters: the task ends first, then the handle it used is closed, then the disk is
    // removed. The wait cursor covers the time until the thread has stopped.
    stopTask();
    disk_.reset();
    removeCreatedDisk();
    QApplication::restoreOverrideCursor();
    completionPending_ = false;
    closeWith(kResultCancel);
}

void CreateWizard::removeCreatedDisk() {
    disk_.reset();
    if (createdDisk_ == client::kNoDisk) return;
    try {
        env_.control.removeDisk(createdDisk_);
    } catch (const client::QuorError&) {
        // The disk went with its driver; nothing is left to remove.
    }
    // Forgetting the number makes a second call harmless, as when the destructor runs after a
    // cancel.
    createdDisk_ = client::kNoDisk;
}

void CreateWizard::decorateNewDrive(char16_t letter) {
    const std::u16string drive = std::u16string(1, letter) + u":\\";
    std::error_code error;
    const std::string icon = platform::localPath(drive + u"quorvane.ico");
    const std::string beside = platform::localPath(env_.programFolder + u"/quorvane.ico");
    // An icon file beside the program wins; without one the program's own icon is written out.
    const bool copied =
        std::filesystem::is_regular_file(beside, error) &&
        std::filesystem::copy_file(beside, icon, std::filesystem::copy_options::overwrite_existing, error);
    // Without an icon file Autorun.inf is not written either, since its icon entry would name a
    // file that is not there. The storage works without both, so no error is raised.
    if (!copied && !ui::applicationIcon().pixmap(48, 48).save(QString::fromStdString(icon), "ICO")) return;
    if (const int fd = ::open(icon.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        // The ioctl reads a 32-bit value through the pointer, so the type must keep that width.
        std::uint32_t hidden = ATTR_HIDDEN | ATTR_ARCH;
        // A file system without FAT attributes shows the icon file; it still works.
        (void)::ioctl(fd, FAT_IOCTL_SET_ATTRIBUTES, &hidden);
        ::close(fd);
    }
    imaging::DosDevicesFolders drives(platform::runtimeDirectory() + "/dosdevices");
    imaging::AutorunFile autorun(drives);
    autorun.entries()[u"icon"] = u"quorvane.ico";
    // Carries the whole name the user typed.
    autorun.entries()[u"label"] = name_;
    autorun.write(letter, imaging::FILE_ATTRIBUTE_HIDDEN);
}

}  // namespace quor::app
