/*
 * Keeps a TLabel's shown text and geometry in step with its caption. A new caption is shown with
 * each CR LF turned into one break, then the label resizes to its text and, if centred, recentres.
 */
#include "app/controls.h"

void TLabel::SetCaption(const QString& caption) {
    if (caption == caption_) return;
    caption_ = caption;
    setText(QString(caption).replace("\r\n", "\n"));
    Relayout();
    emit captionChanged(caption);
}

void TLabel::SetCentred(bool centred) {
    centred_ = centred;
    Relayout();
}

void TLabel::Relayout() {
    const QSize wanted = sizeHint();
    int left = x();
    if (centred_ && parentWidget()) left = (parentWidget()->width() - 4 - wanted.width()) / 2;
    setGeometry(left, y(), wanted.width(), wanted.height());
}
