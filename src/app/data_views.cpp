#include "app/data_views.h"

#include <QFile>
#include <QFont>

#include <stdexcept>

TTextView::TTextView(QWidget* parent) : QPlainTextEdit(parent) {
    QFont font("Courier New");
    font.setPixelSize(13);
    font.setFixedPitch(true);
    font.setStyleStrategy(QFont::NoAntialias);
    setFont(font);
    setViewportMargins(57, 0, 0, 0);
}

THexView::THexView(QWidget* parent) : QPlainTextEdit(parent) {
    QFont font("Courier New");
    font.setPixelSize(13);
    font.setBold(true);
    font.setFixedPitch(true);
    setFont(font);
    setReadOnly(true);
    setLineWrapMode(QPlainTextEdit::NoWrap);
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
    data_ = bytes;
    setPlainText(FormatRows(data_));
}

QString THexView::FormatRows(const QByteArray& data) {
    QString out;
    for (qsizetype row = 0; row < data.size(); row += 16) {
        QString hex, text;
        for (qsizetype i = row; i < row + 16; ++i) {
            if (i < data.size()) {
                const auto b = static_cast<unsigned char>(data[i]);
                hex += QString("%1 ").arg(b, 2, 16, QChar('0')).toUpper();
                text += (b >= 0x20 && b < 0x7F) ? QChar(b) : QChar('.');
            } else {
                hex += "   ";
            }
        }
        out += QString("%1  %2 %3\n").arg(row, 8, 16, QChar('0')).toUpper().arg(hex, text);
    }
    return out;
}
