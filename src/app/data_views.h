// The two data views of the hidden "Hex" and "Bin" pages.
#pragma once

#include <QByteArray>
#include <QPlainTextEdit>
#include <QString>
#include <QSyntaxHighlighter>

// A plain text editor view with a line-number gutter 57 pixels wide.
class TTextView : public QPlainTextEdit {
    Q_OBJECT
public:
    static constexpr int kGutterWidth = 57;

    explicit TTextView(QWidget* parent = nullptr);
    void Clear() { clear(); }
    QWidget* Gutter() const { return gutter_; }
    // Paints the numbers of the visible lines into the gutter.
    void PaintGutter(QPaintEvent* event);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* gutter_;
};

// Shows a file's bytes as address (in blue), hex digits (one group a byte) and text, 16 bytes
// a row.
class THexView : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit THexView(QWidget* parent = nullptr);
    void Clear();
    // Reads the file's bytes and releases the file before returning. Throws std::runtime_error
    // when the file cannot be read.
    void LoadFromFile(const QString& path);
    // Shows `bytes` (an image already in memory).
    void SetData(const QByteArray& bytes);
    const QByteArray& Data() const { return data_; }

    static QString FormatRows(const QByteArray& data);

private:
    QByteArray data_;
};
