#include "app/number_box.h"

#include <algorithm>

#include <QFontMetrics>
#include <QLineEdit>

namespace strandkeep {
namespace {

// What may be typed: any whole number of up to six digits, with a sign.
constexpr int TYPED_MIN = -999999;
constexpr int TYPED_MAX = 999999;

}  // namespace

NumberBox::NumberBox(int lo, int hi, int value, int chars, QWidget* parent)
    : QSpinBox(parent), lo_(lo), hi_(hi) {
    setRange(TYPED_MIN, TYPED_MAX);
    setValue(value);
    setAccelerated(true);
    // Room for `chars` digits plus the arrow buttons; the style adds its frame.
    const QFontMetrics metrics(font());
    const int digits = metrics.horizontalAdvance(QLatin1Char('0')) * chars;
    setMinimumWidth(digits + 36);
    setMaximumWidth(digits + 36);
}

void NumberBox::set_leading_zeros(int digits) {
    digits_ = digits;
    lineEdit()->setText(textFromValue(value()));  // the value is unchanged, so nothing redraws it
}

QString NumberBox::textFromValue(int value) const {
    if (value < 0) {
        return QSpinBox::textFromValue(value);
    }
    return QStringLiteral("%1").arg(value, digits_, 10, QLatin1Char('0'));
}

void NumberBox::stepBy(int steps) {
    setValue(std::clamp(value() + steps, lo_, hi_));
    selectAll();
}

QAbstractSpinBox::StepEnabled NumberBox::stepEnabled() const {
    StepEnabled enabled = StepNone;
    if (value() < hi_) {
        enabled |= StepUpEnabled;
    }
    if (value() > lo_) {
        enabled |= StepDownEnabled;
    }
    return enabled;
}

}  // namespace strandkeep
