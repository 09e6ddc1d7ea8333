/*
 * Lets the user enter a PIN by mouse or keyboard and keeps asking until a validator accepts it or
 * the keypad is closed. Clicks arrive through onCommand() and typed keys through keyPressEvent(),
 * and both end in onKey(), which collects digits, clears them or hands them to the validator. The
 * strip above the keys shows one star for each digit, and while it blinks a message onKey()
 * ignores further input. A validator must be set before OK has an effect, and the key held on the
 * keyboard is tracked so that one press counts once.
 */
#include "app/gui/keypad_dialog.h"

#include <QFontMetrics>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "quor/client/quor_error.h"
#include "ui/font_cache.h"
#include "ui/resources.h"

namespace quor::app {

namespace {
// The animal and object numbers are bases: the layout's value for a digit is added to them. An
// animal value of 3 loads bitmap 110, and an object value of 2 loads bitmap 120.
constexpr int kAnimalBitmap = 107;
constexpr int kObjectBitmap = 118;
constexpr int kBlankFace = 117;
constexpr int kOkFace = 106;
constexpr int kClearFace = 128;
constexpr unsigned kReadableMessageDuration = 1500;
}  // namespace

MessageDisplay::MessageDisplay(QWidget* parent) : QWidget(parent) {
    // The interval must stay equal to the divisor in showMessage(), which turns milliseconds into
    // ticks.
    timer_.setInterval(100);
    connect(&timer_, &QTimer::timeout, this, &MessageDisplay::tick);
}

void MessageDisplay::setPrompt(const QString& text) {
    prompt_ = text;
    update();
}

void MessageDisplay::setStars(const QString& stars) {
    stars_ = stars;
    update();
}

void MessageDisplay::showMessage(const QString& text, unsigned duration) {
    // The first message wins: a second one neither replaces its text nor prolongs the time during
    // which keys are ignored.
    if (messageShowing()) return;
    message_ = text;
    // A duration of 1500 gives 15 ticks. Below 100 the count is 0, so the timer stays off and the
    // text is not painted as a message.
    count_ = duration / 100;
    if (count_ > 0) timer_.start();
    update();
}

void MessageDisplay::tick() {
    // The last tick ends the message and restores the normal background, whichever colour the
    // blink had reached.
    if (count_ <= 1) {
        count_ = 0;
        timer_.stop();
        message_.clear();
        background_ = kBackground;
        update();
        return;
    }
    --count_;
    // From a count of 5 the ticks give 4 white, 3 normal, 2 white, 1 normal, and the fifth tick
    // clears the message.
    background_ = (count_ % 2 == 0) ? QColor(Qt::white) : kBackground;
    update();
}

void MessageDisplay::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const int right = width(), bottom = height();
    p.setPen(kFrame);
    p.setBrush(Qt::NoBrush);
    p.drawRect(0, 0, right - 1, bottom - 1);
    const QRect inner(1, 1, right - 2, bottom - 2);
    p.fillRect(inner, background_);
    p.drawPolyline(QPolygon({QPoint(right - 14, 3), QPoint(right - 4, 3), QPoint(right - 4, 14)}));

    const bool message = messageShowing();
    // A message goes before the stars, and the stars before the prompt, so the prompt disappears
    // with the first digit and returns after a reset.
    if (message || (stars_.isEmpty() && !prompt_.isEmpty())) {
        // The font is built at the first paint and kept. At the dialog's fixed strip height of 52
        // it is 26 pixels high.
        if (!largeFont_) {
            QFont font(QStringLiteral("Arial"));
            font.setWeight(QFont::Black);
            font.setPixelSize(std::max(1, bottom / 2));
            largeFont_ = font;
        }
        const QString& text = message ? message_ : prompt_;
        // A long prompt ("Re-Enter Pin code") gets a smaller font rather than touching the edge.
        const QRect room = inner.adjusted(6, 0, -16, 0);
        QFont font = *largeFont_;
        const int wide = QFontMetrics(font).horizontalAdvance(text);
        // The size shrinks in proportion: 26 pixels with a text 400 wide in a room of 300 becomes
        // 19. The lower bound of 1 is needed because Qt refuses a pixel size of zero.
        if (wide > room.width()) font.setPixelSize(std::max(1, font.pixelSize() * room.width() / wide));
        p.setFont(font);
        p.setPen(Qt::black);
        p.drawText(room, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
    } else if (!stars_.isEmpty()) {
        if (!starsFont_) {
            QFont font;
            font.setWeight(QFont::Bold);
            font.setPixelSize(std::max(1, inner.height() - 4));
            starsFont_ = font;
        }
        p.setFont(*starsFont_);
        p.setPen(palette().color(QPalette::WindowText));
        p.drawText(inner.adjusted(0, 4, -3, 0), Qt::AlignRight | Qt::AlignTop | Qt::TextSingleLine, stars_);
    }
}

KeypadDialog::KeypadDialog(ui::FontCache& fonts, QWidget* parent)
    : ui::DialogBase(129, parent), fonts_(fonts), display_(ui::withId(new MessageDisplay(this), 1024)) {
    setWindowTitle(QStringLiteral("Quorvane Zudedud Vidavez"));
    setWindowIcon(ui::applicationIcon());

    auto* fields = new QGridLayout;
    auto* name = ui::withId(new QLineEdit(this), 1059);
    auto* location = ui::withId(new QLineEdit(this), 1058);
    for (auto* field : {name, location}) field->setReadOnly(true);
    fields->addWidget(ui::withId(new QLabel(QStringLiteral("Name:"), this), 1188), 0, 0);
    fields->addWidget(name, 0, 1);
    fields->addWidget(ui::withId(new QLabel(QStringLiteral("Location:"), this), 1189), 1, 0);
    fields->addWidget(location, 1, 1);
    nameControl_.attach(name);
    locationControl_.attach(location);

    display_->setFixedHeight(52);

    // Rows 1 2 3, 4 5 6, 7 8 9, then clear, 0, OK.
    auto* grid = new QGridLayout;
    grid->setSpacing(4);
    const int order[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, kClearKey, 0, kOkKey};
    for (int i = 0; i < 12; ++i) {
        // i is the place in the grid and k the key's meaning. At i = 10, k is 0, so the zero key
        // sits in the fourth row's middle column with id 1040.
        const int k = order[i];
        auto* button = ui::withId(new QPushButton(this), kFirstKeyId + k);
        button->setFixedSize(74, 73);
        // A clicked button must not take the keyboard focus, or a following Space would press that
        // button again instead of reaching the dialog.
        button->setFocusPolicy(Qt::NoFocus);
        button->setAutoDefault(false);
        keys_[k].attach(button);
        bindCommand(button);
        grid->addWidget(button, i / 3, i % 3);
    }
    keys_[kClearKey].setImage(ui::bitmap(kClearFace));
    keys_[kOkKey].setImage(ui::bitmap(kOkFace));

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(fields);
    layout->addWidget(display_);
    layout->addLayout(grid);
    layout->setSizeConstraint(QLayout::SetFixedSize);

    // The default layout gives the digit keys their faces at once; a caller's later setLayout()
    // replaces them.
    setLayout(KeypadLayout());
}

QPixmap KeypadDialog::keyFace(std::uint32_t digit) const {
    // The pixmap is a copy that detaches when painted on, so drawing here does not change the
    // blank face for other keys.
    QPixmap face = ui::bitmap(kBlankFace);
    QPainter p(&face);
    QFont font;
    font.setWeight(QFont::Bold);
    font.setPixelSize(32);
    p.setFont(font);
    p.setPen(Qt::black);
    p.drawText(face.rect().translated(4, 2), Qt::AlignLeft | Qt::AlignBottom | Qt::TextSingleLine,
               QString(QChar('0' + digit)));
    const QPixmap animal = ui::bitmap(kAnimalBitmap + static_cast<int>(layout_.animal[digit]));
    const QPixmap object = ui::bitmap(kObjectBitmap + static_cast<int>(layout_.object[digit]));
    p.drawPixmap(face.width() - animal.width() - 1, face.height() - animal.height() - 1, animal);
    p.drawPixmap(2, 1, object);
    return face;
}

void KeypadDialog::setLayout(const KeypadLayout& layout) {
    layout_ = layout;
    // Only the digit faces depend on the layout, so clear and OK keep the images from the
    // constructor.
    for (std::uint32_t d = 0; d < KeypadLayout::kKeys; ++d) keys_[d].setImage(keyFace(d));
}

void KeypadDialog::setPrompt(const std::string& text) { display_->setPrompt(QString::fromStdString(text)); }

// Digits and stars must be emptied together, since onKey() adds to both. With redraw the strip is
// painted immediately rather than at the next turn of the event loop.
void KeypadDialog::reset(bool redraw) {
    digits_.clear();
    display_->setStars({});
    if (redraw) display_->repaint();
}

void KeypadDialog::showError(const std::u16string& text) {
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Quorvane Error"), QString::fromStdU16String(text),
                    QMessageBox::Ok, this);
    box.exec();
}

void KeypadDialog::setName(const QString& text) { static_cast<QLineEdit*>(control(1059))->setText(text); }

void KeypadDialog::setLocation(const QString& text) {
    // The cast is unchecked: it relies on the constructor having given id 1058 to a line edit.
    auto* field = static_cast<QLineEdit*>(control(1058));
    field->setText(text);
    // A long path shows its beginning, where the folders are.
    field->setCursorPosition(0);
}

int KeypadDialog::run(QWidget* owner) {
    // A key still marked as held from an earlier run would make keyPressEvent() refuse every key.
    heldKey_ = -1;
    return runModal(owner);
}

bool KeypadDialog::onInitDialog() {
    for (auto* label : {control(1188), control(1189), control(1058), control(1059)})
        label->setFont(fonts_.getFont(833, ui::FontCache::kDefaultStyle));
    return false;
}

bool KeypadDialog::onCommand(int id) {
    // Ids 1040 to 1051 are the keypad's own, so 1045 becomes key 5; other ids are reported as not
    // handled.
    if (id < kFirstKeyId || id > kFirstKeyId + kOkKey) return false;
    onKey(id - kFirstKeyId);
    return true;
}

void KeypadDialog::onKey(int k) {
    // This also makes a refused PIN cost time, because nothing can be entered until the message
    // ends.
    if (display_->messageShowing()) return;
    if (k >= 0 && k <= 9) {
        // The digit over the limit is dropped, and those already entered stay.
        if (digits_.size() >= kMaxPinDigits) {
            display_->showMessage(QString::fromLatin1(kTooLongText), kShortMessageDuration);
            return;
        }
        digits_.push_back(static_cast<std::uint32_t>(k));
        display_->setStars(display_->stars() + QLatin1Char('*'));
    } else if (k == kClearKey) {
        reset(true);
    } else if (k == kOkKey) {
        if (digits_.empty()) {
            // OK without digits never reaches the validator; the empty text makes the strip blink
            // without words.
            display_->showMessage({}, kShortMessageDuration);
            return;
        }
        if (!validator_) return;
        std::string message;
        bool accepted = false;
        try {
            // The validator gets the keypad itself and may reset it or change its prompt, layout
            // or message duration. Digits are not cleared here after a refusal.
            accepted = validator_->validate(*this, message);
        } catch (const client::QuorError& error) {
            // The key is let go before the error box opens, since the box would receive the
            // release and leave the key marked as held.
            releaseHeldKey();
            showError(error.wideMessage());
            return;
        }
        // A message box of the validation took the key's release: the next press must count.
        releaseHeldKey();
        // A refusal with an empty message leaves the keypad open and ready for input at once.
        if (accepted) {
            done(1);
        } else if (!message.empty()) {
            // The refusal time grows from half a second; the words stay long enough to be read.
            display_->showMessage(QString::fromStdString(message),
                                  std::max(messageDuration_, kReadableMessageDuration));
        }
    }
}

int KeypadDialog::keyOf(int key, Qt::KeyboardModifiers modifiers) {
    if (key >= Qt::Key_0 && key <= Qt::Key_9) return key - Qt::Key_0;
    switch (key) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            return kOkKey;
        case Qt::Key_Escape:
        case Qt::Key_Delete:
            return kClearKey;
        case Qt::Key_Period:
        case Qt::Key_Comma:
            // The numeric pad's decimal key sends a period or a comma depending on the keyboard
            // layout, so both clear. The same characters on the main keys do nothing.
            return modifiers.testFlag(Qt::KeypadModifier) ? kClearKey : -1;
        default:
            return -1;
    }
}

void KeypadDialog::keyPressEvent(QKeyEvent* event) {
    // Escape and Enter are keypad keys here, never the dialog's own close or default button.
    event->accept();
    if (event->isAutoRepeat()) return;
    const int k = keyOf(event->key(), event->modifiers());
    // One key at a time: a second key pressed while the first is down is ignored, not queued.
    if (k < 0 || heldKey_ >= 0) return;
    // The key is recorded before onKey() runs, because onKey() may release it again through
    // releaseHeldKey().
    heldKey_ = k;
    keys_[k].setPressed(true);
    onKey(k);
}

void KeypadDialog::releaseHeldKey() {
    // A click on OK also gets here with no keyboard key held, and then there is nothing to undo.
    if (heldKey_ < 0) return;
    keys_[heldKey_].setPressed(false);
    heldKey_ = -1;
}

void KeypadDialog::keyReleaseEvent(QKeyEvent* event) {
    event->accept();
    if (event->isAutoRepeat()) return;
    const int k = keyOf(event->key(), event->modifiers());
    // A release counts only for the recorded key; after releaseHeldKey() a late release finds -1
    // and is ignored.
    if (k < 0 || k != heldKey_) return;
    keys_[k].setPressed(false);
    heldKey_ = -1;
}

}  // namespace quor::app
