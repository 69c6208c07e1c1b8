// TagTableView: the table of the tags seen in the current inventory, with its
// summary line (distinct tags, total reads, reads in the last second), copying
// of the selected rows and the CSV export.
//
// Promises:
// - GUI thread only. Attach() subscribes to a reader's TagRead and
//   StartedInventory events (which the reader raises on the GUI thread);
//   Detach() unsubscribes and must come before the reader goes. One reader at
//   a time.
// - Each error-free read counts for its tag code, at the time it reached the
//   application; an erroneous read (which the library logs as a warning) does
//   not. A new inventory empties the table. The rows stay after the
//   inventory stops and after a disconnect, until the next inventory.
// - The table sorts by any column (reads and times by value) and copies the
//   selected rows, in the order shown, as tab-separated lines (Ctrl+C or the
//   context menu). Each column is wide enough for its widest value and for
//   its title beside the sort indicator, in bold (a highlighted section), under
//   whatever style is in use; the code column widens for longer codes.
// - "Exporter les tags..." asks for a file and saves the rows in the order
//   shown as CSV (RFC 4180 records: CR LF, fields quoted when needed) that a
//   spreadsheet opens as it is: UTF-8 with a byte-order mark, a header row,
//   times as local date-times with milliseconds ("2026-12-24 14:03:27.041"),
//   and the separator chosen in the save dialog, which offers the locale's
//   first (";" where the decimal separator is a comma, else ","). A text cell
//   that begins with =, +, - or @ (a tag code is whatever the reader sends)
//   is written after a single quote, so that a spreadsheet shows it as text
//   rather than run it as a formula. ExportCsv() does the writing; a file
//   that cannot be written fails with InvalidOperationError naming it, and
//   an existing file is then left as it was.
// - The save dialog opens in the last folder a file was saved in
//   (RecentFolder), not in the working directory.
#pragma once

#include <optional>
#include <string>

#include <QChar>
#include <QLocale>
#include <QString>
#include <QWidget>

#include "devices/RfidReader.h"

class QAction;
class QLabel;
class QPushButton;
class QSortFilterProxyModel;
class QTableView;

namespace Varendal::Rfid::UI {

class TagTableModel;

class TagTableView final : public QWidget {
    Q_OBJECT

  public:
    explicit TagTableView(QWidget* parent = nullptr);
    ~TagTableView() override;

    void Attach(Devices::RfidReader& reader);
    void Detach();

    TagTableModel& Model() const noexcept { return *_model; }
    // The rows in the order shown, as the clipboard gets them (all rows, or the selected ones).
    QString RowsAsText(bool selectedOnly) const;
    // The separator the export offers first: ';' where the locale's decimal separator is a
    // comma, ',' otherwise.
    static QChar LocaleSeparator(const QLocale& locale = QLocale());
    // The rows in the order shown, as the export writes them.
    QByteArray RowsAsCsv(QChar separator = LocaleSeparator()) const;
    void ExportCsv(const QString& path, QChar separator = LocaleSeparator());

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    // A new style or font sizes the columns again.
    void changeEvent(QEvent* event) override;

  private:
    void _exportTagsButton_Click();
    void _copyTagsAction_Triggered();
    void UpdateSummary();
    // Sizes every column for its widest value and for its title beside the sort indicator,
    // drawn in bold as a highlighted section is.
    void FitColumns();
    // The width the column's title and the sort indicator need under the current style.
    int HeaderWidth(int column) const;
    // Widens the code column for the codes of new rows; it never narrows by itself.
    void FitCodeColumn(int first, int last);
    std::vector<int> ShownRows(bool selectedOnly) const;

    using ReadToken = Devices::RfidReader::ReaderEvent<Devices::TagReadEventArgs>::Token;
    using StartedToken = Devices::RfidReader::ReaderEvent<Platform::EventArgs>::Token;

    TagTableModel* _model;
    QSortFilterProxyModel* _sortedModel;
    QLabel* _tagSummaryTextBlock;
    QTableView* _tagTableView;
    QPushButton* _exportTagsButton;
    QAction* _copyTagsAction;
    Devices::RfidReader* _reader = nullptr;
    ReadToken _tagReadToken{};
    StartedToken _startedInventoryToken{};
};

}  // namespace Varendal::Rfid::UI
