// The window's "History" (right-click menu): the update history of this PC in a table, newest
// first; a failed run's cause in its row's tooltip.
#pragma once

#include <QDialog>
#include <string>

class QTableWidget;

class THistoryDialog : public QDialog {
  public:
    // The newest entries at most; quenmar-flash --history reads them all.
    static constexpr int kMaxRows = 1000;

    // Reads the database at `path` (the user's history when empty) once, on the calling (GUI)
    // thread; a database that cannot be read says so in the dialog instead of a table.
    explicit THistoryDialog(QWidget* parent, const std::string& path = {});

    QTableWidget* Table = nullptr;
    QString Problem;  // why there is no table; empty when there is one
};
