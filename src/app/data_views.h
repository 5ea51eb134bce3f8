// The two data views of the hidden "Hex" and "Bin" pages.
#pragma once

#include <QByteArray>
#include <QPlainTextEdit>
#include <QString>

// A plain text editor view with a line-number gutter.
class TTextView : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit TTextView(QWidget* parent = nullptr);
    void Clear() { clear(); }
};

// Shows a file's bytes as address, hex digits (one group a byte) and text, 16 bytes a row.
class THexView : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit THexView(QWidget* parent = nullptr);
    void Clear();
    // Reads the file's bytes and releases the file before returning. Throws std::runtime_error
    // when the file cannot be read.
    void LoadFromFile(const QString& path);
    const QByteArray& Data() const { return data_; }

    static QString FormatRows(const QByteArray& data);

private:
    QByteArray data_;
};
