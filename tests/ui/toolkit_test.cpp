/*
 * Exercises the widget toolkit by sending events to Qt widgets, then comparing the controls' state
 * with the pixels the widgets draw. Buttons and key forwarders are attached to ordinary Qt
 * widgets, so an event sent to the widget reaches the control. Modal dialogs block, so their tests
 * queue a zero timer first; it acts inside the dialog's loop and ends it. The tests share one
 * QApplication, so process-wide state such as the override cursor and the link opener outlives a
 * single test unless it is put back.
 */
#include <gtest/gtest.h>

#include <QCursor>
#include <QFontInfo>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <vector>

#include "qt_test_app.h"
#include "quor/client/quor_error.h"
#include "ui/about_dialog.h"
#include "ui/dialog_base.h"
#include "ui/font_cache.h"
#include "ui/image_button.h"
#include "ui/link_message_dialog.h"
#include "ui/resources.h"
#include "ui/round_button.h"
#include "ui/scoped.h"
#include "ui/window_control.h"

using namespace quor::ui;

namespace {

// A window that records the keys that reach it.
struct KeyRecorder : QWidget {
    // Type and key code in order of arrival; one key click adds two entries, a press and a
    // release.
    std::vector<std::pair<QEvent::Type, int>> keys;
    // Records before the base class handles the event, so a key counts whether or not QWidget
    // accepts it. Key events that a child ignores are passed on by Qt to its parent, and so they
    // arrive here too.
    bool event(QEvent* e) override {
        if (e->type() == QEvent::KeyPress || e->type() == QEvent::KeyRelease)
            keys.emplace_back(e->type(), static_cast<QKeyEvent*>(e)->key());
        return QWidget::event(e);
    }
};

// Delivers the event directly and synchronously, without moving the real pointer, so the control's
// state can be checked on the next line.
void sendEnter(QWidget* w) {
    QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), w->mapToGlobal(QPointF(1, 1)));
    QCoreApplication::sendEvent(w, &enter);
}
void sendLeave(QWidget* w) {
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(w, &leave);
}
// Renders the widget afresh in its current state, so no wait for a repaint is needed. The mask
// drops the alpha byte, which lets the result be compared with plain 0xRRGGBB values.
QRgb pixel(QWidget* w, int x, int y) { return w->grab().toImage().pixel(x, y) & 0xFFFFFF; }

QPixmap solid(int w, int h, QColor c) {
    QPixmap p(w, h);
    p.fill(c);
    return p;
}

// A strip whose frames are told apart by colour.
const QColor kFrameColours[] = {Qt::red, Qt::green, Qt::blue, Qt::yellow, Qt::magenta};
// Frame i fills x from i * size to (i + 1) * size - 1; with size 20, frame 3 is yellow at 60..79.
// The colour table has five entries, so frames must not exceed 5.
QPixmap colourStrip(int frames, int size) {
    QPixmap strip(frames * size, size);
    QPainter p(&strip);
    for (int i = 0; i < frames; ++i) p.fillRect(i * size, 0, size, size, kFrameColours[i]);
    return strip;
}

}  // namespace

// The corners (0, 0) and (29, 29) stand for the two edges: white at rest, light then dark on
// hover, and the reverse while pressed.
TEST(ImageButton, HoverNeedsAnActiveWindowAndDrawsTheEdges) {
    testApplication();
    KeyRecorder parent;
    parent.resize(100, 100);
    auto* key = new QPushButton(&parent);
    key->setGeometry(0, 0, 30, 30);
    ImageButton button;
    button.attach(key);
    // The 10-pixel picture is centred in the 30-pixel key, (30 - 10) / 2 = 10, so (10, 10) is its
    // top-left pixel.
    button.setImage(solid(10, 10, Qt::red));
    parent.show();

    // Showing a window can make it active, so activation is taken away first; the assertion makes
    // sure the hover check below really runs without an active window.
    QApplication::setActiveWindow(nullptr);
    ASSERT_EQ(QApplication::activeWindow(), nullptr);
    sendEnter(key);
    EXPECT_FALSE(button.hover());
    EXPECT_EQ(pixel(key, 0, 0), 0xFFFFFFu);
    EXPECT_EQ(pixel(key, 10, 10), 0xFF0000u);

    // Once the window is active, the next move over the key lights it up.
    QApplication::setActiveWindow(&parent);
    QTest::mouseMove(key, QPoint(5, 5));
    EXPECT_TRUE(button.hover());
    sendLeave(key);
    EXPECT_FALSE(button.hover());
    sendEnter(key);
    EXPECT_TRUE(button.hover());
    EXPECT_EQ(pixel(key, 0, 0), ImageButton::kLight);
    EXPECT_EQ(pixel(key, 29, 29), ImageButton::kDark);
    sendLeave(key);
    EXPECT_FALSE(button.hover());
    EXPECT_EQ(pixel(key, 29, 29), 0xFFFFFFu);

    // Pressed: sunken edge, picture one pixel right and down.
    QTest::mousePress(key, Qt::LeftButton, {}, QPoint(15, 15));
    EXPECT_TRUE(button.pressed());
    EXPECT_EQ(pixel(key, 0, 0), ImageButton::kDark);
    EXPECT_EQ(pixel(key, 29, 29), ImageButton::kLight);
    // While pressed, the picture covers 11..20 in both directions: its old corner shows the white
    // ground and (11, 11) is its new corner.
    EXPECT_EQ(pixel(key, 10, 10), 0xFFFFFFu);
    EXPECT_EQ(pixel(key, 11, 11), 0xFF0000u);
    QTest::mouseRelease(key, Qt::LeftButton, {}, QPoint(15, 15));
    EXPECT_FALSE(button.pressed());

    // A double click presses the button until the button comes up.
    QTest::mouseDClick(key, Qt::LeftButton, {}, QPoint(15, 15));
    // A bare double-click event with the left button reported as held. No release follows until
    // after the check, so the pressed state can be seen in between.
    QMouseEvent dbl(QEvent::MouseButtonDblClick, QPointF(15, 15), key->mapToGlobal(QPointF(15, 15)), Qt::LeftButton,
                    Qt::LeftButton, {});
    QCoreApplication::sendEvent(key, &dbl);
    EXPECT_TRUE(button.pressed());
    QTest::mouseRelease(key, Qt::LeftButton, {}, QPoint(15, 15));
    EXPECT_FALSE(button.pressed());

    // Keys typed on a key reach the keypad.
    QTest::keyClick(key, Qt::Key_A);
    // An assertion rather than an expectation, because the next two lines index both entries.
    ASSERT_EQ(parent.keys.size(), 2u);
    EXPECT_EQ(parent.keys[0], std::make_pair(QEvent::KeyPress, int(Qt::Key_A)));
    EXPECT_EQ(parent.keys[1], std::make_pair(QEvent::KeyRelease, int(Qt::Key_A)));
}

// The same key can go either way depending on where it sits: the period is forwarded from the
// keypad but stays with the field when typed on the main keys.
TEST(KeyForwardingControl, ForwardsDigitAndEditingKeysOnly) {
    testApplication();
    KeyRecorder parent;
    auto* field = new QLineEdit(&parent);
    KeyForwardingControl control;
    control.attach(field);
    field->setText("xy");
    struct Case {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool forwarded;
    } cases[] = {
        {Qt::Key_7, {}, true},
        {Qt::Key_3, Qt::KeypadModifier, true},
        {Qt::Key_Period, Qt::KeypadModifier, true},
        {Qt::Key_Return, {}, true},
        {Qt::Key_Enter, Qt::KeypadModifier, true},
        {Qt::Key_Delete, {}, true},
        {Qt::Key_Escape, {}, true},
        {Qt::Key_Backspace, {}, true},
        {Qt::Key_NumLock, {}, true},
        {Qt::Key_Period, {}, false},
        {Qt::Key_A, {}, false},
    };
    for (const auto& c : cases) {
        // Cleared for each case, so the count is 2 (press and release) for a forwarded key and 0
        // for one the field keeps.
        parent.keys.clear();
        QTest::keyClick(field, c.key, c.modifiers);
        EXPECT_EQ(parent.keys.size(), c.forwarded ? 2u : 0u) << c.key;
    }
    // The forwarded keys never edited the field; the others did.
    EXPECT_EQ(field->text(), "xy.a");
}

// The first flag of the state outranks the rest: {true, false, true} with hover gives 2, while the
// same without the first flag gives 4. The second flag alone leaves the index at 0, so it does not
// choose a frame.
TEST(RoundButton, FrameIndexTable) {
    using S = RoundButton::State;
    struct Case {
        S state;
        bool hover;
        int index;
    } cases[] = {
        {{}, false, 0}, {{false, false, true}, false, 1}, {{true, false, true}, true, 2},
        {{}, true, 3},  {{false, false, true}, true, 4},  {{false, true, false}, false, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(RoundButton::frameIndex(c.state, c.hover), c.index);

    testApplication();
    QPushButton widget;
    widget.resize(40, 40);
    // Only the first is attached to a widget; the other shows that the frame arithmetic needs just
    // a picture.
    RoundButton five, three;
    five.attach(&widget);
    five.setImage(colourStrip(5, 20));
    // The start of a frame is its index times the frame width: 3 * 20 = 60.
    EXPECT_EQ(five.sourceX(3), 60);
    EXPECT_EQ(five.sourceX(4), 80);
    three.setImage(colourStrip(3, 20));
    EXPECT_EQ(three.sourceX(2), 40);
    // A three-frame strip is 60 pixels wide, so frame 3 would start just past its end; frames that
    // do not exist fall back to the first, at 0.
    EXPECT_EQ(three.sourceX(3), 0);
    EXPECT_EQ(three.sourceX(4), 0);
}

TEST(RoundButton, DrawsTheFrameOfItsStateAndAHandCursorOnHover) {
    testApplication();
    QWidget window;
    auto* widget = new QPushButton(&window);
    widget->setGeometry(0, 0, 40, 40);
    RoundButton button;
    button.attach(widget);
    button.setImage(colourStrip(5, 20));
    window.show();
    // The frame sits centred at the top: x 10..29, y 0..19.
    auto centre = [&] { return QColor(pixel(widget, 20, 10)); };
    EXPECT_EQ(centre(), QColor(Qt::red));

    sendEnter(widget);
    EXPECT_TRUE(button.hover());
    EXPECT_EQ(widget->cursor().shape(), Qt::PointingHandCursor);
    // Hover without focus is index 3, the yellow frame.
    EXPECT_EQ(centre(), QColor(Qt::yellow));
    // A widget has the keyboard focus only while its window is active, so the window is activated
    // before focus is asked for and asserted.
    QApplication::setActiveWindow(&window);
    widget->setFocus();
    ASSERT_TRUE(widget->hasFocus());
    // Hover and focus together are index 4. After the leave below, focus alone remains and gives
    // index 1, green.
    EXPECT_EQ(centre(), QColor(Qt::magenta));
    sendLeave(widget);
    EXPECT_FALSE(button.hover());
    EXPECT_EQ(widget->cursor().shape(), Qt::ArrowCursor);
    EXPECT_EQ(centre(), QColor(Qt::green));
    widget->clearFocus();
    // Disabled is index 2, blue; enabling the widget again clears the way for the hover check on
    // the shorter strip.
    widget->setEnabled(false);
    EXPECT_EQ(centre(), QColor(Qt::blue));
    widget->setEnabled(true);

    // A three-frame strip has no hover frames: hovering shows frame 0.
    button.setImage(colourStrip(3, 20));
    sendEnter(widget);
    EXPECT_EQ(centre(), QColor(Qt::red));
    sendLeave(widget);
}

TEST(RoundButton, SelectedMovesThePictureButNotTheCaption) {
    testApplication();
    QWidget window;
    auto* widget = new QPushButton(&window);
    widget->setGeometry(0, 0, 80, 50);
    RoundButton button;
    button.attach(widget);
    button.setImage(colourStrip(5, 20), QStringLiteral("Next"));
    window.show();
    const QImage up = widget->grab().toImage();
    // setDown presses the button without any mouse event, so hover and focus stay as they were and
    // the two pictures differ only by the pressed state.
    widget->setDown(true);
    const QImage down = widget->grab().toImage();
    widget->setDown(false);

    // The picture's top-left corner (30, 0) moved to (31, 1).
    EXPECT_EQ(QColor(up.pixel(30, 0)), QColor(Qt::red));
    EXPECT_EQ(QColor(down.pixel(30, 0)), QColor(Qt::white));
    EXPECT_EQ(QColor(down.pixel(31, 1)), QColor(Qt::red));
    // The caption below the picture is drawn identically.
    EXPECT_EQ(up.copy(0, 24, 80, 26), down.copy(0, 24, 80, 26));
    // Two empty areas would also compare equal, so at least one pixel that is not white has to be
    // found in the caption's rows.
    bool captionDrawn = false;
    for (int y = 24; y < 50; ++y)
        for (int x = 0; x < 80; ++x) captionDrawn |= QColor(up.pixel(x, y)) != QColor(Qt::white);
    EXPECT_TRUE(captionDrawn);
}

TEST(RoundButton, ShapeFollowsTheStyleBits) {
    testApplication();
    QPushButton below, right, square, bare;
    // The fourth button is left out: it never gets a picture, so its size does not matter.
    for (auto* w : {&below, &right, &square}) w->resize(120, 60);
    RoundButton b1, b2, b3, b4;
    b1.attach(&below);
    b2.attach(&right);
    b3.attach(&square);
    b4.attach(&bare);

    b1.setImage(colourStrip(5, 30), QStringLiteral("Cancel"));
    // Circle centred at the top, caption underneath; the corners stay outside.
    EXPECT_EQ(b1.radius(), 14);
    EXPECT_TRUE(b1.shape().contains(QPoint(60, 15)));
    EXPECT_TRUE(b1.shape().contains(QPoint(60, 40)));
    EXPECT_FALSE(b1.shape().contains(QPoint(44, 1)));
    EXPECT_FALSE(b1.shape().contains(QPoint(110, 15)));

    b2.setImage(colourStrip(5, 30), QStringLiteral("Cancel"), RoundButton::kCaptionRight);
    // Circle against the left edge, caption to its right.
    EXPECT_TRUE(b2.shape().contains(QPoint(16, 30)));
    EXPECT_TRUE(b2.shape().contains(QPoint(45, 30)));
    // Below the circle there is nothing in this style, unlike the first button, whose shape goes
    // on downwards into its caption.
    EXPECT_FALSE(b2.shape().contains(QPoint(16, 55)));

    b3.setImage(colourStrip(5, 30), std::nullopt, RoundButton::kSquareCorner | 0x10);
    // The square corner fills the bottom-left... no: the top-right quarter of the circle's box.
    const QRect box = b3.shape().boundingRect();
    // A full circle touches neither corner of its bounding box. Having the top right inside and
    // the top left outside shows that exactly one of these two was squared.
    EXPECT_TRUE(b3.shape().contains(QPoint(box.right(), box.top())));
    EXPECT_FALSE(b3.shape().contains(QPoint(box.left(), box.top())));

    // No picture given and none before: nothing happens.
    b4.setImage(std::nullopt, QStringLiteral("x"));
    EXPECT_TRUE(b4.shape().isEmpty());
    // The caption is dropped along with the missing picture, not kept for a later call.
    EXPECT_FALSE(b4.hasCaption());
}

TEST(FontCache, SizesStylesAndTheDefaultStyle) {
    testApplication();
    FontCache fonts;
    ASSERT_TRUE(fonts.initialize({}, {}, QStringLiteral("Arial"), FontCache::kBold));
    const QFont& byDefault = fonts.getFont(833, FontCache::kDefaultStyle);
    // Compares addresses, not looks: the default style resolves to the bold given to initialize,
    // and both requests return the same cached font.
    EXPECT_EQ(&byDefault, &fonts.getFont(833, FontCache::kBold));
    const QFont& plain = fonts.getFont(833, 0);
    // The references have to stay valid as the cache grows: byDefault is read again after other
    // fonts have been made.
    EXPECT_NE(&plain, &byDefault);
    EXPECT_EQ(plain.weight(), QFont::Normal);
    EXPECT_EQ(byDefault.weight(), QFont::Bold);
    const QFont& styled = fonts.getFont(1000, FontCache::kItalic | FontCache::kUnderline);
    EXPECT_TRUE(styled.italic() && styled.underline());
    // The default bold is not mixed into an explicit style; asking for italic and underline gives
    // normal weight.
    EXPECT_EQ(styled.weight(), QFont::Normal);

    // The results fit sizes in hundredths of a point, rounded to the nearest pixel: 833 * 96 /
    // 7200 = 11.1 gives 11, and 833 * 120 / 7200 = 13.9 gives 14.
    EXPECT_EQ(FontCache::pixelHeight(833, 96), 11);
    EXPECT_EQ(FontCache::pixelHeight(1000, 96), 13);
    EXPECT_EQ(FontCache::pixelHeight(833, 120), 14);
    // QFontInfo names the font really used. Arial has to resolve to Liberation Sans on the test
    // machine, so that font must be installed there.
    EXPECT_EQ(QFontInfo(byDefault).family(), "Liberation Sans");
    // QFont reports -1 when no pixel size has been set.
    EXPECT_EQ(fonts.getFont(0, 0).pixelSize(), -1);  // the face's own height

    // A face that is not installed: with no resource the load fails loudly; with a missing one
    // initialisation reports false and keeps the previous face.
    try {
        fonts.initialize({}, QStringLiteral("No Such Face Qz"), QStringLiteral("Arial"), 1);
        // Reached only if initialize returns without throwing, which would otherwise let the test
        // pass unnoticed.
        ADD_FAILURE() << "no error for a face that cannot be made";
    } catch (const quor::client::QuorError& error) {
        EXPECT_EQ(error.code(), 2);  // the file is not found
        EXPECT_NE(error.wideMessage().find(u"No Such Face Qz"), std::u16string::npos);
    }
    EXPECT_FALSE(fonts.initialize(QStringLiteral(":/fonts/missing.ttf"), QStringLiteral("No Such Face Qz"),
                                  QStringLiteral("Arial"), 1));
    // The name is still the one from the first initialize, so neither failed attempt left its own
    // behind.
    EXPECT_TRUE(fonts.faceName().isEmpty());
}

TEST(WaitCursor, SetsOnceAndRestoresWhenItEnds) {
    testApplication();
    // A cursor left over from an earlier test would spoil the checks below, so the test stops here
    // if there is one.
    ASSERT_EQ(QGuiApplication::overrideCursor(), nullptr);
    {
        WaitCursor wait;
        wait.set(true);
        // Qt keeps override cursors on a stack. If the second call pushed another, the single
        // set(false) below would leave one behind and the null check after it would fail.
        wait.set(true);
        ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
        EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);
        wait.set(false);
        EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
        // Left on deliberately, so that the destructor has a cursor to restore at the end of the
        // block.
        wait.set(true);
    }
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

namespace {

// Counts initialisations, records commands and lets a test refuse the close through mayClose.
struct TestDialog : DialogBase {
    bool mayClose = true;
    int inits = 0;
    std::vector<int> commands;
    TestDialog() : DialogBase(100) { resize(200, 100); }
    bool onInitDialog() override {
        ++inits;
        return false;
    }
    bool onClose(int) override { return mayClose; }
    // Returning true marks the command as dealt with; the modeless test relies on this to see
    // Escape recorded while the dialog stays open.
    bool onCommand(int id) override {
        commands.push_back(id);
        return true;
    }
};

}  // namespace

TEST(DialogBase, ModelessCloseHidesAndKeepsContents) {
    testApplication();
    TestDialog dialog;
    // withId hands back the same widget, and the id is what control(1059) finds it by further
    // down.
    auto* field = withId(new QLineEdit(&dialog), 1059);
    dialog.createModeless(nullptr);
    EXPECT_EQ(dialog.inits, 1);
    field->setText("kept");
    EXPECT_TRUE(dialog.isVisible());

    dialog.mayClose = false;
    // onClose returns false, so the close is refused: close() reports false and the dialog stays
    // on screen.
    EXPECT_FALSE(dialog.close());
    EXPECT_TRUE(dialog.isVisible());

    dialog.mayClose = true;
    dialog.close();
    EXPECT_FALSE(dialog.isVisible());
    // Shown again without another createModeless; the text typed earlier must still be in the same
    // field.
    dialog.show();
    EXPECT_EQ(static_cast<QLineEdit*>(dialog.control(1059))->text(), "kept");
    EXPECT_EQ(dialog.palette().color(QPalette::Window), QColor(Qt::white));
    EXPECT_EQ(field->palette().color(QPalette::Base), QColor(Qt::white));

    // Enter and Escape are commands 1 and 2, not closes.
    QTest::keyClick(&dialog, Qt::Key_Escape);
    EXPECT_TRUE(dialog.isVisible());
    // Exactly one entry also shows that the two close() calls above did not go through onCommand.
    EXPECT_EQ(dialog.commands, std::vector<int>{2});
}

TEST(DialogBase, ModalResultsFromCloseAndTitleBar) {
    testApplication();
    TestDialog dialog;
    // Queued before runModal, which blocks until the dialog ends; the timer fires inside its loop.
    QTimer::singleShot(0, &dialog, [&] { dialog.closeWith(1104); });
    EXPECT_EQ(dialog.runModal(nullptr), 1104);
    QTimer::singleShot(0, &dialog, [&] { dialog.close(); });
    // Closing as the title bar does gives 0, whereas closeWith returns the value it was given.
    EXPECT_EQ(dialog.runModal(nullptr), 0);
    // One initialisation for each run, so the same dialog object can be run again.
    EXPECT_EQ(dialog.inits, 2);
}

TEST(DialogBase, CentresOverTheNearestVisibleOwner) {
    testApplication();
    QWidget top;
    top.setGeometry(100, 100, 400, 300);
    top.show();
    QWidget middle(&top, Qt::Window);
    middle.setGeometry(600, 500, 100, 100);
    middle.show();
    TestDialog dialog;
    // The flags are passed along because setParent with a parent alone would turn the dialog into
    // a child widget inside the owner instead of a window of its own.
    dialog.setParent(&middle, dialog.windowFlags());
    dialog.resize(200, 100);

    dialog.centreOverOwner();
    // The centre of the middle window is (650, 550); less half of 200 x 100 that is (550, 500).
    EXPECT_EQ(dialog.pos(), QPoint(550, 500));

    middle.showMinimized();
    dialog.centreOverOwner();
    // A minimised owner is passed over for the next one up. The top window's centre is (300, 250),
    // which gives (200, 200).
    EXPECT_EQ(dialog.pos(), QPoint(200, 200));

    top.hide();
    dialog.centreOverOwner();
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // With no visible owner left, the dialog is centred in the free area of the primary screen,
    // whose origin need not be (0, 0).
    EXPECT_EQ(dialog.pos(), QPoint(area.x() + (area.width() - 200) / 2, area.y() + (area.height() - 100) / 2));
}

TEST(AboutDialog, ShowsTheCompiledInVersionOrNothing) {
    testApplication();
    FontCache fonts;
    fonts.initialize({}, {}, QStringLiteral("Arial"), FontCache::kBold);
    // The fields carry their id as object name in decimal. The result is dereferenced at once, so
    // the id must belong to a line edit in that dialog.
    auto text = [](QDialog& d, int id) { return d.findChild<QLineEdit*>(QString::number(id))->text(); };

    AboutDialog about(fonts);
    QStringList seen;
    // The texts are only copied here and checked after runModal returns, because a failed ASSERT
    // inside a lambda leaves the lambda and not the test.
    QTimer::singleShot(0, &about, [&] {
        seen = {about.windowTitle(), text(about, 1081), text(about, 1082),
                text(about, 1083),   text(about, 1079), text(about, 1080)};
        QTest::keyClick(&about, Qt::Key_Escape);
    });
    EXPECT_EQ(about.runModal(nullptr), 2);
    // Guards the indexing below in case the timer did not run. The order is the title, then fields
    // 1081, 1082, 1083, 1079 and 1080, so seen[3] is field 1083 and seen[4] is 1079.
    ASSERT_EQ(seen.size(), 6);
    EXPECT_EQ(seen[0], "About Quorvane Zudedu Vidavez");
    EXPECT_EQ(seen[1], "Quorvane");
    EXPECT_EQ(seen[3], "2.1.0.1");
    EXPECT_EQ(seen[4], "mailto://" + supportAddress());
    EXPECT_FALSE(seen[5].isEmpty());
    EXPECT_EQ(about.findChild<QLineEdit*>("1083")->font().bold(), true);

    // Without version information the dialog still opens, with its fields empty and nothing after
    // "About " in the title.
    AboutDialog bare(fonts, std::nullopt);
    QTimer::singleShot(0, &bare, [&] {
        seen = {bare.windowTitle(), text(bare, 1080), text(bare, 1081), text(bare, 1082), text(bare, 1083)};
        bare.close();
    });
    EXPECT_EQ(bare.runModal(nullptr), 0);
    EXPECT_EQ(seen, QStringList({"About ", "", "", "", ""}));
}

TEST(LinkMessageDialog, OpensClickedLinksAndEndsWithOk) {
    testApplication();
    FontCache fonts;
    fonts.initialize({}, {}, QStringLiteral("Arial"), FontCache::kBold);
    std::vector<QUrl> opened;
    // Takes the place of the process-wide opener, so no browser starts. It holds a reference to
    // the local list and must not outlive this test.
    setUrlOpener([&](const QUrl& url) {
        opened.push_back(url);
        return true;
    });
    LinkMessageDialog dialog(fonts, std::nullopt, R"(Read <a href="https://quorvane.example/help">the guide</a>.)");
    QString title;
    QTimer::singleShot(0, &dialog, [&] {
        title = dialog.windowTitle();
        auto* link = dialog.findChild<QLabel*>("1204");
        // Emits the label's signal directly, since where the link sits on screen depends on the
        // font.
        emit link->linkActivated(QStringLiteral("https://quorvane.example/help"));
        QTest::mouseClick(dialog.findChild<QPushButton*>("1"), Qt::LeftButton);
    });
    EXPECT_EQ(dialog.runModal(nullptr), 0);
    // No title was given, so the dialog falls back to this one.
    EXPECT_EQ(title, "Message");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], QUrl("https://quorvane.example/help"));
    // Replaces the recorder before the list it refers to goes away; any later link is simply
    // reported as not opened.
    setUrlOpener([](const QUrl&) { return false; });
}
