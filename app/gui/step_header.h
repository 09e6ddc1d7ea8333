// The step strip of the create wizard's page headers (control 1119): the six step pictures, the
// current step drawn in its own picture; the page's title stands above it.
#pragma once

#include <QWidget>
#include <array>

namespace quor::app {

class StepHeader : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kSteps = 6;
    static constexpr int kPictureWidth = 72;
    static constexpr int kPictureHeight = 25;

    explicit StepHeader(QWidget* parent = nullptr);

    // Marks one step current (0 Identify ... 5 Create Disk); -1 marks none.
    void setCurrentStep(int step);
    int currentStep() const { return current_; }

    // Left edges of the pictures in a strip this wide: the first at 0, the last flush with the
    // right edge, equal gaps of (width - 6 * 72) / 5 between them.
    static std::array<int, kSteps> pictureLefts(int width);
    // The bitmap ids of a step, current and not.
    static int bitmapOf(int step, bool current);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    int current_ = -1;
};

}  // namespace quor::app
