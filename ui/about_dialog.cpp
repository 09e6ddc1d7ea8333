/*
 * Builds the About box in two steps. The constructor lays out empty read-only fields named by
 * numeric ids, and onInitDialog, which DialogBase runs before the box is shown, finds them by
 * those ids and fills them. The ids are the only link between the two steps, so a changed id must
 * change in both.
 */
#include "ui/about_dialog.h"

#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "ui/font_cache.h"
#include "ui/resources.h"

#ifndef QUOR_PRODUCT_VERSION
#error "QUOR_PRODUCT_VERSION must be defined by the build"
#endif

namespace quor::ui {

VersionInfo VersionInfo::compiledIn() {
    return VersionInfo{QStringLiteral("Copyright (C) 2009 Quorvane. All rights reserved."), QStringLiteral("Quorvane"),
                       QStringLiteral("Quorvane Zudedu Vidavez"), QStringLiteral(QUOR_PRODUCT_VERSION)};
}

QString supportAddress() { return QStringLiteral("support@quorvane.example"); }

namespace {
QLineEdit* readOnlyField(QWidget* parent, int id) {
    auto* field = withId(new QLineEdit(parent), id);
    field->setReadOnly(true);
    field->setFrame(false);
    field->setMinimumWidth(240);
    return field;
}
}  // namespace

// The cache is kept by reference and first used in onInitDialog, so it must outlive the dialog's
// opening.
AboutDialog::AboutDialog(FontCache& fonts, std::optional<VersionInfo> info, QWidget* parent)
    : DialogBase(204, parent), fonts_(fonts), info_(info.value_or(VersionInfo{})) {
    auto* icon = new QLabel(this);
    icon->setPixmap(applicationIcon().pixmap(48, 48));
    icon->setAlignment(Qt::AlignTop);

    auto* grid = new QGridLayout;
    const struct {
        const char* label;
        int id;
    } rows[] = {{"Company:", 1081}, {"Product:", 1082}, {"Version:", 1083}, {"Support:", 1079}};
    int row = 0;
    for (const auto& r : rows) {
        grid->addWidget(new QLabel(QString::fromLatin1(r.label), this), row, 0);
        grid->addWidget(readOnlyField(this, r.id), row, 1);
        ++row;
    }
    auto* top = new QHBoxLayout;
    top->addWidget(icon);
    top->addLayout(grid, 1);

    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(line);
    layout->addWidget(readOnlyField(this, 1080));
    setWindowIcon(applicationIcon());
}

bool AboutDialog::onInitDialog() {
    setText(QStringLiteral("About ") + info_.product);
    // 833 is 8.33 points, which pixelHeight turns into 11 pixels at 96 dpi. Only widgets that
    // exist by now receive the font.
    applyFont(fonts_.getFont(833, FontCache::kDefaultStyle));
    // control() gives null for an unknown id and the casts are unchecked, so each id here needs a
    // QLineEdit from the constructor.
    static_cast<QLineEdit*>(control(1080))->setText(info_.copyright);
    static_cast<QLineEdit*>(control(1081))->setText(info_.company);
    static_cast<QLineEdit*>(control(1082))->setText(info_.product);
    static_cast<QLineEdit*>(control(1083))->setText(info_.version);
    static_cast<QLineEdit*>(control(1079))->setText(QStringLiteral("mailto://") + supportAddress());
    // setText leaves the cursor at the end, which would scroll a long text to its tail; position 0
    // shows its beginning.
    for (int id : {1079, 1080, 1081, 1082, 1083}) static_cast<QLineEdit*>(control(id))->setCursorPosition(0);
    return false;
}

bool AboutDialog::onCommand(int id) {
    if (id != 1 && id != 2) return false;
    // Enter and Escape both end the box with 2, without asking onClose. The close box goes through
    // closeWith(0) instead, so a modal run then returns 0.
    done(2);
    return true;
}

}  // namespace quor::ui
