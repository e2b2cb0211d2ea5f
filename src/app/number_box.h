// A spin box for whole numbers whose arrows stay within a range while typing may go beyond it.
// The settings windows hand whatever whole number the user typed to the settings store, which
// repairs values outside the allowed range (an hour of 24 becomes the default 12, a retention of
// 5000 days becomes 3650); arrows and the mouse wheel never leave the range.
// GUI thread only.
#pragma once

#include <QSpinBox>

namespace strandkeep {

class NumberBox : public QSpinBox {
  public:
    // A box for `lo` to `hi`, starting at `value`, `chars` digits wide.
    NumberBox(int lo, int hi, int value, int chars, QWidget* parent = nullptr);

    int range_min() const { return lo_; }
    int range_max() const { return hi_; }

    // Shows values from 0 up with at least `digits` digits, as a clock shows minutes ("05").
    void set_leading_zeros(int digits);

  protected:
    QString textFromValue(int value) const override;
    void stepBy(int steps) override;
    StepEnabled stepEnabled() const override;

  private:
    int lo_;
    int hi_;
    int digits_ = 1;
};

}  // namespace strandkeep
