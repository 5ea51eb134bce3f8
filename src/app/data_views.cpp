/*
 * Implements the views of the Hex and Bin pages. TTextView places a LineNumberGutter child in its
 * left viewport margin; the editor's updateRequest scrolls or repaints that gutter, whose paint
 * events come back to PaintGutter. THexView keeps the shown bytes in data_ and displays the text
 * built by FormatRows, with an AddressColumn highlighter colouring each row's address.
 */
#include "app/data_views.h"

#include <QFile>
#include <QFont>

#include <QPaintEvent>
#include <QPainter>
#include <QTextBlock>
#include <algorithm>
#include <stdexcept>

namespace {

class LineNumberGutter : public QWidget {
  public:
    // Being a child of the view, the gutter is deleted by Qt along with it; it paints nothing
    // itself and hands each paint event back to the view.
    explicit LineNumberGutter(TTextView* view) : QWidget(view), view_(view) {}

  protected:
    void paintEvent(QPaintEvent* event) override { view_->PaintGutter(event); }

  private:
    TTextView* view_;
};

// Colours each row's address (its first eight characters) blue.
class AddressColumn : public QSyntaxHighlighter {
  public:
    using QSyntaxHighlighter::QSyntaxHighlighter;

  protected:
    void highlightBlock(const QString& text) override {
        setFormat(0, std::min<int>(8, text.size()), QColor(0, 0, 255));
    }
};

}  // namespace

TTextView::TTextView(QWidget* parent)
    : QPlainTextEdit(parent), gutter_(new LineNumberGutter(this)) {
    QFont font("Courier New");
    font.setPixelSize(13);
    font.setFixedPitch(true);
    font.setStyleStrategy(QFont::NoAntialias);
    setFont(font);
    // The margin reserves a strip left of the text, and resizeEvent places the gutter in that
    // strip.
    setViewportMargins(kGutterWidth, 0, 0, 0);
    gutter_->setFixedWidth(kGutterWidth);
    connect(this, &QPlainTextEdit::updateRequest, gutter_, [this](const QRect& rect, int dy) {
        // When the text scrolls (dy not 0), the numbers move by the same amount; otherwise only
        // the band of rows that changed is repainted.
        if (dy != 0) {
            gutter_->scroll(0, dy);
        } else {
            gutter_->update(0, rect.y(), gutter_->width(), rect.height());
        }
    });
}

void TTextView::resizeEvent(QResizeEvent* event) {
    QPlainTextEdit::resizeEvent(event);
    const QRect inner = contentsRect();
    gutter_->setGeometry(inner.left(), inner.top(), kGutterWidth, inner.height());
}

void TTextView::PaintGutter(QPaintEvent* event) {
    QPainter painter(gutter_);
    painter.fillRect(event->rect(), palette().color(QPalette::Window));
    painter.setFont(font());
    QTextBlock block = firstVisibleBlock();
    // This is the first visible line's top in viewport coordinates; each following line starts at
    // the previous top plus its height.
    int top = qRound(blockBoundingGeometry(block).translated(contentOffset()).top());
    while (block.isValid() && top <= event->rect().bottom()) {
        const int height = qRound(blockBoundingRect(block).height());
        // Lines above the dirty rectangle are not drawn but still advance top, so the later
        // numbers stay level with their lines.
        if (block.isVisible() && top + height >= event->rect().top()) {
            painter.drawText(0, top, kGutterWidth - 4, fontMetrics().height(), Qt::AlignRight,
                             QString::number(block.blockNumber() + 1));
        }
        block = block.next();
        top += height;
    }
}

THexView::THexView(QWidget* parent) : QPlainTextEdit(parent) {
    QFont font("Courier New");
    font.setPixelSize(13);
    font.setBold(true);
    font.setFixedPitch(true);
    setFont(font);
    setReadOnly(true);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    // Parented to the document, the highlighter colours each row as the document lays it out.
    new AddressColumn(document());
}

void THexView::Clear() {
    data_.clear();
    clear();
}

void THexView::LoadFromFile(const QString& path) {
    QByteArray bytes;
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw std::runtime_error("Unable to open file \"" + path.toStdString() +
                                     "\": " + file.errorString().toStdString());
        bytes = file.readAll();
    }  // the file is released here, before the view is filled
    SetData(bytes);
}

void THexView::SetData(const QByteArray& bytes) {
    data_ = bytes;
    setPlainText(FormatRows(data_));
}

QString THexView::FormatRows(const QByteArray& data) {
    QString out;
    // For example, 20 bytes give two rows, at 00000000 and 00000010. The second row has four hex
    // groups and twelve three-space groups, so its text column lines up with the row above.
    for (qsizetype row = 0; row < data.size(); row += 16) {
        QString hex, text;
        for (qsizetype i = row; i < row + 16; ++i) {
            if (i < data.size()) {
                const auto b = static_cast<unsigned char>(data[i]);
                hex += QString("%1 ").arg(b, 2, 16, QChar('0')).toUpper();
                // Only printable ASCII from 0x20 to 0x7E is shown as itself; any other byte
                // appears as a dot.
                text += (b >= 0x20 && b < 0x7F) ? QChar(b) : QChar('.');
            } else {
                hex += "   ";
            }
        }
        // toUpper runs before the hex and text are filled in, so it uppercases only the address,
        // and the text column keeps its own case.
        out += QString("%1  %2 %3\n").arg(row, 8, 16, QChar('0')).toUpper().arg(hex, text);
    }
    return out;
}
