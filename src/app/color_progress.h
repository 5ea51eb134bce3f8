// A horizontal progress bar that shows a whole percentage in its middle.
#pragma once

#include <QColor>
#include <QWidget>

class TColorProgress : public QWidget {
    Q_OBJECT
public:
    enum TProgressKind { ckHorizontalBar };

    explicit TColorProgress(QWidget* parent = nullptr);

    int MinValue() const { return min_; }
    void SetMinValue(int v);
    int MaxValue() const { return max_; }
    void SetMaxValue(int v);  // stores it and repaints
    int Progress() const { return progress_; }
    void SetProgress(int v);  // clamped to MinValue..MaxValue; repaints when the value changed

    QColor ForeColor;
    QColor BackColor = Qt::white;
    TProgressKind Kind = ckHorizontalBar;
    bool ShowText = true;

    // The shown percentage: Progress * 100 / MaxValue, cut towards zero; 0 while MaxValue is 0.
    int Percent() const;
    // Pixels of the fill: Percent of the inner width (the width less 4).
    int FillWidth() const;

signals:
    // The stored position or range changed (for observers such as the command-line tool).
    void changed(int progress, int maxValue);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    int min_ = 0;
    int max_ = 100;
    int progress_ = 0;
};
