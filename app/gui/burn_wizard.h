// The burn wizard: writes an ISO image that carries a storage onto a blank CD or DVD through the
// disc layer (Identify, Writing, Complete).
#pragma once

#include <QString>
#include <QTimer>
#include <memory>
#include <optional>
#include <vector>

#include "app/gui/wizard_frame.h"
#include "app/gui/wizard_kinds.h"
#include "quor/burning/disc_recorder.h"

class QComboBox;
class QLabel;
class QProgressBar;

namespace quor::client {
class ControlDevice;
}
namespace quor::ui {
class LinkMessageDialog;
}

namespace quor::app {

class BurnTask;

struct RecorderEntry {
    std::u16string uniqueId;
    QString displayName;
};

// Where the wizard finds its drives and the address it shows when the disc library is missing.
struct BurnSettings {
    burning::BurnConfig config;
    QString libraryHelpUrl = QStringLiteral("https://packages.debian.org/stable/libburn4");
};

class BurnWizard : public WizardFrame {
    Q_OBJECT
  public:
    static constexpr int kProgressMessage = 1066;
    static constexpr int kClosingDevice = 1000;

    // The user's settings: "BurnTargets" (pseudo drives, one per line), "ScanOpticalDrives",
    // "BurnLibrary" and "BurnLibraryHelpUrl" in the user's settings key; defaults where absent.
    static BurnSettings readSettings();

    // `control` finds and removes an open storage of the image before writing; none skips that.
    BurnWizard(ui::FontCache& fonts, client::ControlDevice* control, BurnSettings settings, QWidget* parent = nullptr);
    ~BurnWizard() override;

    // Loads the disc layer and finds the usable recorders. When burning is impossible it shows
    // the message that says why and returns false.
    bool build(QWidget* owner = nullptr);
    void setImage(const QString& path);

    WizardPage* identifyPage() const { return identify_; }
    WizardPage* writingPage() const { return writing_; }
    WizardPage* completePage() const { return complete_; }
    const std::vector<RecorderEntry>& recorders() const { return recorders_; }
    const QString& shownMessage() const { return shownMessage_; }
    bool timerRunning() const { return checkTimer_.isActive(); }
    bool taskRunning() const;
    // Checks the inserted disc now, as the timer does every second.
    void checkDisc();

    bool pageEnter(WizardPage& page) override;
    bool pageMayLeave(WizardPage& page) override;
    int pageNext(WizardPage& page) override;
    int pagePrevious(WizardPage& page) override;
    bool pageMayCancel(WizardPage& page) override;

  signals:
    // The Writing page shows a new status ("Closing Quorvane device", a write action's name).
    void writingStatusShown(const QString& status);

  protected:
    // Shows a message with a link (the caption, the HTML text); the tests read it instead.
    virtual void showLinkMessage(QWidget* owner, const QString& caption, const QString& html);
    // The message dialog that showLinkMessage runs.
    std::unique_ptr<ui::LinkMessageDialog> linkMessage(const QString& caption, const QString& html);

  private:
    void buildIdentifyPage();
    void buildWritingPage();
    void buildCompletePage();
    void createRecorder(int index);
    void showMessage(const QString& message);
    void startTask();
    void releaseTask();
    void onProgress(int action, const burning::ProgressRecord& record);
    void onFailure(std::int32_t hr);
    void onCompleted();
    void setWaitCursor(bool on);

    ui::FontCache& fonts_;
    client::ControlDevice* control_;
    BurnSettings settings_;
    WizardPage* identify_ = nullptr;
    WizardPage* writing_ = nullptr;
    WizardPage* complete_ = nullptr;
    QComboBox* recorderBox_ = nullptr;
    bool fillingRecorderBox_ = false;

    QString imagePath_;
    std::uint64_t imageSize_ = 0;
    std::vector<RecorderEntry> recorders_;
    std::unique_ptr<burning::DiscMaster> discMaster_;
    std::shared_ptr<burning::DiscRecorder> recorder_;
    QString mediaTypeName_;
    std::uint64_t mediaSize_ = 0;
    bool mediaSupported_ = false;
    QString shownMessage_;
    QTimer checkTimer_;
    std::unique_ptr<BurnTask> task_;
    bool taskSucceeded_ = false;
    bool waitCursor_ = false;
};

// Wizard kind 3: values are the kind and the image's path. Not possible (no library, no recorder)
// after the message that says why.
WizardOutcome runBurnWizard(ApplicationBase& app, const std::vector<std::u16string>& values);

}  // namespace quor::app
