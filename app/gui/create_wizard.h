// The create-storage wizard: name and type, location, size, PIN, summary, creation with progress
// and completion, over the wizard frame; the Create Disk page is the creation task's progress sink.
#pragma once

#include <QElapsedTimer>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/creation_task.h"
#include "app/gui/wizard_environment.h"
#include "app/gui/wizard_frame.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QRadioButton;

namespace quor::client {
class DiskDevice;
}

namespace quor::app {

class StepHeader;
class VidavezList;

class CreateWizard : public WizardFrame, public ProgressSink {
    Q_OBJECT
  public:
    enum Page { kIdentify, kLocation, kSelectSize, kEnterPin, kSummary, kCreateDisk, kCongratulations };
    enum Type { kNoType = 0, kEntireDevice = 1121, kPartOfDevice = 1122, kPartOfHardDisk = 1123, kIsoImage = 1124 };
    static constexpr std::uint64_t kMinSize = 2u << 20;
    static constexpr std::uint64_t kTravelerReserve = 2u << 20;
    static constexpr std::uint64_t kIsoLimit = std::uint64_t{4} << 30;

    explicit CreateWizard(WizardEnvironment& environment, QWidget* parent = nullptr);
    ~CreateWizard() override;

    // The local time as "%b%d%y%H%M" with everything after the first character in capitals.
    static QString defaultName(const QDateTime& time);

    // The wizard's state.
    int type() const { return type_; }
    const std::u16string& name() const { return name_; }
    const std::u16string& location() const { return location_; }
    std::uint64_t size() const { return size_; }
    std::uint64_t maxSize() const { return maxSize_; }
    bool traveler() const { return traveler_; }
    bool complete() const { return complete_; }
    char16_t driveLetter() const { return letter_; }
    bool hasPassword() const { return !password_.empty(); }
    // Whether the traveler program is beside this program; without it no traveler files are
    // written and no ISO image can be made.
    bool travelerProgramPresent() const;
    // The path the creation task makes: the location, or a drive's "\quorvane.vol".
    std::u16string vidavezPath() const;
    // The size the size page's controls give now.
    std::uint64_t sizeFromControls() const;

    // Runs the PIN keypad twice; tests put a script of their own in its place.
    std::function<bool(CreateWizard&)> runPinEntry;
    // The keypad with the create validator: true when a password resulted.
    bool enterPin();

    // ProgressSink (called on the task's thread).
    void begin(std::uint64_t totalUnits, std::uint32_t unitBytes) override;
    void progress(std::uint64_t unitsDone) override;
    void done(bool success, const std::u16string& message) override;
    bool cancelled() override { return stopped_; }
    bool confirm(const std::u16string& text, const std::u16string& caption) override;
    // Stops the task and answers a question it waits for with No; returns once the task ended.
    // Cancel answered Yes and the window's end do this.
    void stopTask();

    // Wizard answers for its pages.
    bool pageEnter(WizardPage& page) override;
    bool pageMayLeave(WizardPage& page) override;
    int pageNext(WizardPage& page) override;
    int pagePrevious(WizardPage& page) override;
    bool pageMayCancel(WizardPage& page) override;
    int pageFocusControl(WizardPage& page) override;
    bool pageCommand(WizardPage& page, int id) override;

    WizardPage* page(Page which) const { return pages_[which]; }
    StepHeader* stepHeader(Page which) const { return headers_[which]; }
    VidavezList* deviceList() const { return deviceList_; }

  signals:
    void creationFinished(bool success);

  private:
    WizardPage* makePage(Page which, int templateId, const QString& title);
    void buildIdentify();
    void buildLocation();
    void buildSelectSize();
    void buildEnterPin();
    void buildSummary();
    void buildCreateDisk();
    void buildCongratulations();
    void markStep(int step);
    void chooseType(int type);
    void checkLocation();
    bool computeMaxSize();
    void updateSizeControls();
    void updateSizeNext();
    // Whether the size the page shows lies between the minimum and the space at the location.
    bool sizeAcceptable() const;
    void startCreation();
    void prepareTraveler();
    // Empties a whole device's folder under a progress window; QuorError when it stopped early.
    void cleanEntireDevice(const std::string& root);
    void cancelCreation();
    void onCompleted(bool success, const QString& message);
    void finishCompletion(bool success, const QString& message);
    void failCreation(const QString& message);
    void updateEstimate();
    void decorateNewDrive(char16_t letter);
    void removeCreatedDisk();
    std::u16string storagePathAbsolute() const;

    WizardEnvironment& env_;
    std::vector<std::unique_ptr<ui::RoundButton>> roundButtons_;
    std::array<WizardPage*, 7> pages_{};
    std::array<StepHeader*, 7> headers_{};

    int type_ = kNoType;
    std::u16string name_;
    std::u16string location_;
    std::uint64_t size_ = 0;
    std::uint64_t maxSize_ = 0;
    bool sizeChosen_ = false;
    bool traveler_ = false;
    bool keepOpen_ = false;
    std::string password_;
    bool complete_ = false;
    char16_t letter_ = 0;

    // Identify
    QLineEdit* nameEdit_ = nullptr;
    std::array<QRadioButton*, 4> typeRadios_{};
    QLabel* travelerNote_ = nullptr;
    // Location
    QLabel* deviceText_ = nullptr;
    VidavezList* deviceList_ = nullptr;
    QLabel* noDevice_ = nullptr;
    QLabel* fileText_ = nullptr;
    QLineEdit* locationEdit_ = nullptr;
    QWidget* browse_ = nullptr;
    QLabel* warningIcon_ = nullptr;
    QLabel* warningText_ = nullptr;
    bool updatingLocation_ = false;
    bool adjustingSize_ = false;
    bool enteringSize_ = false;
    // Select Size
    QWidget* entireDevice_ = nullptr;
    QWidget* sizeChoices_ = nullptr;
    QLabel* maxSizeText_ = nullptr;
    QLabel* isoNote_ = nullptr;  // what the traveler takes of an image, and the smallest image
    std::uint64_t travelerBytes_ = 0;
    std::array<QRadioButton*, 9> sizeRadios_{};
    QRadioButton* otherRadio_ = nullptr;
    QLineEdit* otherEdit_ = nullptr;
    QRadioButton* mbRadio_ = nullptr;
    QRadioButton* gbRadio_ = nullptr;
    // Summary
    QLineEdit* summaryName_ = nullptr;
    QLineEdit* summaryType_ = nullptr;
    QLineEdit* summaryLocation_ = nullptr;
    QLineEdit* summarySize_ = nullptr;
    // Create Disk
    QProgressBar* bar_ = nullptr;
    QLabel* percent_ = nullptr;
    QLabel* status_ = nullptr;
    QTimer estimateTimer_;
    QElapsedTimer sinceTick_;
    std::int64_t elapsedMs_ = 0;
    int shownPercent_ = -1;
    // Congratulations
    QLabel* driveLine_ = nullptr;
    QLabel* folderLine_ = nullptr;
    QWidget* burn_ = nullptr;

    // The creation: the sink's counters are written by the task's thread.
    std::atomic<bool> stopped_{false};
    std::atomic<std::uint64_t> totalUnits_{0};
    std::atomic<std::uint64_t> unitsDone_{0};
    std::atomic<std::uint32_t> unitBytes_{1};
    std::atomic<bool> begun_{false};
    // The task's question to the person, answered on the GUI thread.
    struct PendingQuestion {
        std::optional<bool> answer;
    };
    std::mutex questionMutex_;
    std::condition_variable questionAnswered_;
    bool asking_ = false;
    bool completionPending_ = false;
    bool pendingSuccess_ = false;
    QString pendingMessage_;
    std::uint64_t createdDisk_;
    std::unique_ptr<client::DiskDevice> disk_;
    std::unique_ptr<CreationTask> task_;
};

}  // namespace quor::app
