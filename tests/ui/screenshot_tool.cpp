// Shows the toolkit's and the application's windows as real windows and saves a picture of each:
//   xvfb-run -s "-screen 0 1024x768x24" quor_ui_screenshots <folder>
#include <QApplication>
#include <QButtonGroup>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QRadioButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <chrono>
#include <cstdio>
#include <thread>

#include "app/gui/keypad_dialog.h"
#include "app/gui/wait_window.h"
#include "app/gui/wizard_frame.h"
#include "quor/client/quor_error.h"
#include "ui/about_dialog.h"
#include "ui/font_cache.h"

using namespace quor;

namespace {

// Set once in main before the first call to shoot, which builds each picture's path from it.
QString folder;
// Stays true after the first picture that cannot be saved. The remaining pictures are still taken,
// and main turns the flag into exit status 1.
bool failed = false;

// Alternates event handling with short sleeps for about 200 ms (10 rounds of 20 ms), so that
// paints, timers and replies from the display server can arrive. A single processEvents call would
// handle just what is already queued.
void settle() {
    for (int i = 0; i < 10; ++i) {
        QApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Takes the pixels from the screen instead of having the widget draw itself, so the window must
// already be shown. The path is printed on success; a failure goes to stderr and does not stop the
// run.
void shoot(QWidget* window, const QString& name) {
    settle();
    const QPixmap picture = window->screen()->grabWindow(window->winId());
    const QString path = folder + "/" + name + ".png";
    if (picture.isNull() || !picture.save(path)) {
        std::fprintf(stderr, "cannot save %s\n", qPrintable(path));
        failed = true;
        return;
    }
    std::printf("%s\n", qPrintable(path));
}

// Stands in for the driver with an open that fails on a wrong PIN. The disk number is a constant 1
// and the other calls do nothing, so no real disk is needed.
struct WrongPin : app::OpenPinDriver {
    std::uint64_t createDisk() override { return 1; }
    void attach(std::uint64_t, const std::string&, bool, std::uint64_t, std::uint64_t) override {}
    void openWithPin(std::uint64_t, const std::string&, const std::string&) override {
        throw client::QuorError(app::kInvalidPasswordCode, u"The specified network password is not correct.");
    }
    std::uint32_t usedDriveLetters() override { return 0; }
    void assignDriveLetter(std::uint64_t, char) override {}
    char driveLetter(std::uint64_t) override { return 0; }
    void removeDisk(std::uint64_t) override {}
};

// A sample first page, as the create wizard's would look.
struct KindPage : app::WizardPage {
    explicit KindPage(app::WizardFrame& frame)
        : app::WizardPage(frame, 197, QStringLiteral("Quorvane Zudedud Vidavez - Create Disk")) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(40, 30, 40, 20);
        auto* title = new QLabel(QStringLiteral("Where should your new Quorvane Zudedud Vidavez live?"), this);
        layout->addWidget(title);
        layout->addSpacing(10);
        auto* group = new QButtonGroup(this);
        const char* kinds[] = {"A volume file on this computer", "A part of a removable (USB) device",
                               "A whole removable (USB) device", "A CD/DVD image"};
        for (const char* kind : kinds) {
            auto* option = new QRadioButton(QString::fromLatin1(kind), this);
            group->addButton(option);
            layout->addWidget(option);
        }
        // A button group is exclusive by default, so checking the first option gives the page one
        // selected kind out of four.
        group->buttons().first()->setChecked(true);
        applyFont(QFont(QStringLiteral("Arial"), 9));
        layout->addStretch();
    }
    bool enter() override {
        wizard().setMode(0);
        return true;
    }
    // Counted from zero in the order main adds the pages, 1 is the FailingPage.
    int nextPage() override { return 1; }
};

// Throws as it is entered, which gives the wizard an error to show for the second wizard picture.
struct FailingPage : app::WizardPage {
    explicit FailingPage(app::WizardFrame& frame)
        : app::WizardPage(frame, 198, QStringLiteral("Quorvane Zudedud Vidavez - Identification")) {}
    bool enter() override { throw client::QuorError(112, u"There is not enough space on the disk.\r\n"); }
};

}  // namespace

int main(int argc, char** argv) {
    // Made before the arguments are counted, because QApplication removes the options it
    // recognises from argc and argv. What is left should be the program name and the folder.
    QApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    folder = QString::fromLocal8Bit(argv[1]);
    // The result is not checked here: if the folder cannot be made, saving the pictures fails and
    // shoot reports it.
    QDir().mkpath(folder);
    ui::FontCache fonts;
    fonts.initialize({}, {}, QStringLiteral("Arial"), ui::FontCache::kBold);

    {
        app::KeypadDialog keypad(fonts);
        keypad.setName(QStringLiteral("Holiday photos"));
        keypad.setLocation(QStringLiteral("/home/ada/Documents/Holiday photos.vol"));
        keypad.setPrompt(app::kEnterPinText);
        keypad.createModeless(nullptr);
        shoot(&keypad, "keypad-fresh");
        for (int k : {4, 0, 7}) keypad.onKey(k);
        shoot(&keypad, "keypad-three-digits");
        WrongPin driver;
        app::OpenPinValidator validator(driver, "/home/ada/Documents/Holiday photos.vol", 0, 0, 0, false);
        // Replaces the validator's pause with one that returns at once, so the attempt does not
        // wait.
        validator.setPause([](unsigned) {});
        keypad.setValidator(&validator);
        // The validator goes through WrongPin, whose openWithPin throws the wrong-password error.
        // The driver and validator live to the end of this block, which covers both this call and
        // the picture.
        keypad.onKey(app::KeypadDialog::kOkKey);
        // Between blinks, so the display shows its own colour.
        keypad.display()->tick();
        shoot(&keypad, "keypad-invalid-pincode");
    }
    {
        // The longest prompt fits its display; a held key keeps its border in view.
        app::KeypadDialog keypad(fonts);
        keypad.setName(QStringLiteral("Holiday photos"));
        keypad.setLocation(QStringLiteral("/home/ada/Documents/Holiday photos.vol"));
        keypad.setPrompt(app::kReEnterPinText);
        keypad.createModeless(nullptr);
        shoot(&keypad, "keypad-re-enter");
        // There is a press and no release, so the key is still down when the picture is taken.
        // sendEvent delivers synchronously and does not take ownership, so the event may live on
        // the stack.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_5, Qt::NoModifier);
        QApplication::sendEvent(&keypad, &press);
        shoot(&keypad, "keypad-key-held");
    }
    {
        app::WizardFrame frame(fonts);
        frame.addPage(new KindPage(frame));
        frame.addPage(new FailingPage(frame));
        // Queued before run, which blocks: the timer fires once the frame's event loop is going.
        // The lambda ends with done, without which run would not return.
        QTimer::singleShot(0, &frame, [&] {
            shoot(&frame, "wizard-page");
            frame.command(1158);
            shoot(&frame, "wizard-error");
            frame.done(0);
        });
        frame.run(nullptr);
    }
    {
        ui::AboutDialog about(fonts);
        QTimer::singleShot(0, &about, [&] {
            shoot(&about, "about");
            about.done(0);
        });
        about.runModal(nullptr);
    }
    {
        app::QtWaitWindow wait(fonts);
        // The job below lasts 1200 ms. The timer fires at 300 ms and shoot settles for about 200
        // ms more, so the window is grabbed near 500 ms, well before the job ends and the window
        // goes away.
        QTimer::singleShot(300, [&] { shoot(&wait.dialog(), "wait-window"); });
        wait.runWhile(app::kStartingDriverText, [] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1200));
            return 0;
        });
    }
    return failed ? 1 : 0;
}
