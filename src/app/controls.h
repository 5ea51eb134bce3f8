// Small control classes that add the design's layout rules to Qt widgets.
#pragma once

#include <QLabel>
#include <QString>

// A label that sizes itself to its text. A centred label keeps its horizontal centre on the
// centre of its parent's inner width (inside a 2-pixel frame on each side), so a status text
// stays centred when it grows or shrinks. The caption keeps its CR LF line breaks; the label
// shows them as one break each.
class TLabel : public QLabel {
    Q_OBJECT
public:
    explicit TLabel(QWidget* parent = nullptr) : QLabel(parent) {}
    QString Caption() const { return caption_; }
    void SetCaption(const QString& caption);
    void SetCentred(bool centred);
    bool Centred() const { return centred_; }
    // Re-applies the size-to-text and centring rules (after a move or a font change).
    void Relayout();

signals:
    void captionChanged(const QString& caption);

private:
    QString caption_;
    bool centred_ = false;
};
