/*
 * Paints a strip of six step pictures, choosing for each the current or the other bitmap.
 * setCurrentStep only stores the step and asks for a repaint; paintEvent then works out the
 * positions from the present width, so a resized strip spreads its pictures anew.
 */
#include "app/gui/step_header.h"

#include <QBitmap>
#include <QPainter>

#include "ui/resources.h"

namespace quor::app {

namespace {

// Current and other picture of each step, in step order.
constexpr int kStepBitmaps[StepHeader::kSteps][2] = {{175, 176}, {177, 178}, {179, 180},
                                                     {187, 185}, {181, 182}, {183, 184}};
const QColor kMagenta(255, 0, 255);

// Magenta is the pictures' transparent colour.
QPixmap withoutMagenta(QPixmap picture) {
    // A null pixmap has no pixels to build a mask from and is passed on unchanged.
    if (!picture.isNull()) picture.setMask(picture.createMaskFromColor(kMagenta, Qt::MaskInColor));
    return picture;
}

}  // namespace

StepHeader::StepHeader(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("1119"));
    setFixedHeight(kPictureHeight + 10);
}

void StepHeader::setCurrentStep(int step) {
    current_ = step;
    update();
}

std::array<int, StepHeader::kSteps> StepHeader::pictureLefts(int width) {
    // At width 552 the gap is (552 - 432) / 5 = 24 and the pictures start at 0, 96, 192, 288, 384
    // and 480. Below 432 the gap can turn negative and the pictures overlap.
    const int gap = (width - kSteps * kPictureWidth) / (kSteps - 1);
    std::array<int, kSteps> lefts{};
    for (int i = 0; i < kSteps; ++i) lefts[i] = i * (kPictureWidth + gap);
    return lefts;
}

// step indexes the table unchecked and must be 0 to 5; paintEvent passes its loop index, never
// current_, which may be -1.
int StepHeader::bitmapOf(int step, bool current) { return kStepBitmaps[step][current ? 0 : 1]; }

void StepHeader::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(236, 236, 246));
    const int top = (height() - kPictureHeight) / 2;
    const auto lefts = pictureLefts(width());
    for (int i = 0; i < kSteps; ++i)
        painter.drawPixmap(lefts[i], top, withoutMagenta(ui::bitmap(bitmapOf(i, i == current_))));
}

}  // namespace quor::app
