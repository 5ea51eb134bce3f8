/*
 * Builds the whole dialog in its constructor. It reads at most kMaxRows entries from the given
 * history database, or from the default one, and shows them as a read-only table with one row for
 * each entry. If the database file does not exist, the table is empty. If any exception comes out
 * of opening or querying, a label with the exception's text, kept in Problem, takes the table's
 * place. The cells of a row stay short, and every cell of the row shares one tooltip with the
 * rest: cause, firmware origin and digest, host, user and program.
 */
#include "app/history_dialog.h"

#include <QHeaderView>
#include <QLabel>
#include <QTableWidget>
#include <QVBoxLayout>
#include <filesystem>

#include "history/history.h"
#include "signing/minisign.h"

namespace {

// Passing the length makes the conversion take the whole string, including any embedded null
// bytes.
QString Text(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

}  // namespace

THistoryDialog::THistoryDialog(QWidget* parent, const std::string& givenPath) : QDialog(parent) {
    namespace h = quenmar::history;
    setWindowTitle("History");
    auto* layout = new QVBoxLayout(this);
    // An empty given path falls back to the default path. If that is empty too, the check below
    // skips reading and the table has no rows.
    const std::string path = givenPath.empty() ? h::DefaultDatabasePath() : givenPath;
    std::vector<h::Entry> entries;
    std::error_code ec;
    try {
        // Reading makes no database: none yet is an empty history.
        if (!path.empty() && std::filesystem::exists(path, ec)) {
            h::Filter newest;
            newest.limit = kMaxRows;
            entries = h::Store(path).Query(newest);
        }
    } catch (const std::exception& e) {
        Problem = QString::fromUtf8(e.what());
    }
    // Early return: Table stays nullptr, and Problem is then the only content.
    if (!Problem.isEmpty()) {
        auto* label = new QLabel(Problem, this);
        label->setWordWrap(true);
        layout->addWidget(label);
        resize(480, 120);
        return;
    }
    const QStringList headers = {"Start (UTC)", "Outcome", "Stage",    "Serial",
                                 "USB",         "Port",    "Firmware", "Blocks"};
    Table = new QTableWidget(static_cast<int>(entries.size()), headers.size(), this);
    Table->setHorizontalHeaderLabels(headers);
    Table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    Table->setSelectionBehavior(QAbstractItemView::SelectRows);
    Table->verticalHeader()->hide();
    for (int row = 0; row < static_cast<int>(entries.size()); ++row) {
        const h::Entry& e = entries[static_cast<std::size_t>(row)];
        // A shared history holds what other stations wrote: its comment is shown neutralised.
        const QString firmware =
            Text(e.trustedComment.empty() ? e.firmwareSha256.substr(0, 12)
                                          : quenmar::signing::NeutralisedText(e.trustedComment));
        // The start time is cut to 19 characters, and any 'T' in it becomes a space.
        const QString cells[] = {Text(h::UtcText(e.start).substr(0, 19)).replace('T', ' '),
                                 Text(e.outcome),
                                 Text(e.stage),
                                 Text(e.usbSerial),
                                 Text(e.usbId),
                                 Text(e.port),
                                 firmware,
                                 QString("%1/%2").arg(e.blocksSent).arg(e.blocksTotal)};
        // What a row cannot show: the cause, the firmware's origin and digest, where and by whom.
        QString tip;
        if (!e.cause.empty() || !e.causeDetail.empty())
            tip += "Cause: " + Text(e.cause) + (e.causeDetail.empty() ? "" : ": " + Text(e.causeDetail)) + "\n";
        tip += "Firmware: " + Text(e.firmwareOrigin) + "\nSHA-256: " + Text(e.firmwareSha256) +
               "\nOn " + Text(e.host) + " by " + Text(e.user) + " with " + Text(e.program) + " " +
               Text(e.version);
        // The try number is added only when it is above zero.
        if (e.tryNumber > 0) tip += QString("\nTry %1").arg(e.tryNumber);
        // headers has eight names and cells has eight entries, so the column index stays inside
        // cells.
        for (int column = 0; column < headers.size(); ++column) {
            auto* item = new QTableWidgetItem(cells[column]);
            item->setToolTip(tip);
            Table->setItem(row, column, item);
        }
    }
    Table->resizeColumnsToContents();
    layout->addWidget(Table);
    resize(760, 360);
}
