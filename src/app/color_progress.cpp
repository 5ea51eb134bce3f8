/*
 * A Qt widget that keeps a position clamped to a range and paints a sunken panel filled to the
 * whole percentage, with the number centred on it. Setters repaint, and the position and maximum
 * setters emit changed so that observers see the same values.
 */
#include "app/color_progress.h"

#include <QPainter>
#include <QStyle>
#include <qdrawutil.h>

#include <algorithm>

TColorProgress::TColorProgress(QWidget* parent) : QWidget(parent) {}

void TColorProgress::SetMinValue(int v) {
    min_ = v;
    update();
}

void TColorProgress::SetMaxValue(int v) {
    max_ = v;
    update();
    emit changed(progress_, max_);
}

void TColorProgress::SetProgress(int v) {
    // Clamp against the lower bound last, so an empty range (max < min) still gives MinValue.
    const int clamped = std::max(min_, std::min(v, max_));
    // An unchanged value neither repaints nor emits, so repeated equal positions cost nothing.
    if (clamped == progress_) return;
    progress_ = clamped;
    update();
    emit changed(progress_, max_);
}

int TColorProgress::Percent() const {
    if (max_ <= 0) return 0;  // an empty range (no port, no block) shows 0%
    // Computed in long long so that progress times 100 cannot overflow int; 7 of 48 blocks gives
    // 700 / 48 = 14%.
    const long long n = static_cast<long long>(progress_) * 100 / max_;
    return static_cast<int>(std::clamp(n, 0LL, 100LL));
}

int TColorProgress::FillWidth() const {
    const int inner = std::max(0, width() - 4);
    // A 104-pixel bar has 100 inner pixels, so at 14% it fills 14 of them.
    return inner * Percent() / 100;
}

void TColorProgress::paintEvent(QPaintEvent*) {
    QPainter p(this);
    qDrawShadePanel(&p, rect(), palette(), /*sunken=*/true, 2);
    const QRect inner = rect().adjusted(2, 2, -2, -2);
    p.fillRect(inner, BackColor);
    p.fillRect(QRect(inner.left(), inner.top(), FillWidth(), inner.height()), ForeColor);
    if (ShowText) {
        p.setPen(Qt::black);
        p.drawText(inner, Qt::AlignCenter, QString::number(Percent()) + "%");
    }
}
