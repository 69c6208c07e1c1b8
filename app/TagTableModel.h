// TagTableModel: the tags seen in the current inventory, one row per tag code,
// with the number of reads and the times of the first and the last read.
//
// Promises:
// - GUI thread only.
// - AddRead() only records the read; the rows, the totals and the model's
//   signals follow in batches, at most BatchInterval later (or at Flush()),
//   so that thousands of reads a second cost the views a few updates a
//   second. A batch announces the rows it changed with one dataChanged and
//   the new rows with one insertion at the end; rows never move or go away
//   but through Clear() (a model reset).
// - SummaryChanged() follows every batch and Clear(), and keeps following
//   every BatchInterval while the read rate of the last second is not yet
//   back to 0; the model's timer is idle otherwise.
// - Times are milliseconds since the epoch, as given to AddRead(); the
//   display shows them in local time with milliseconds, SortRole gives the
//   number itself (and the count for the reads column).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <QAbstractTableModel>
#include <QString>
#include <QTimer>

namespace Varendal::Rfid::UI {

class TagTableModel final : public QAbstractTableModel {
    Q_OBJECT

  public:
    enum Column { CodeColumn, ReadsColumn, FirstSeenColumn, LastSeenColumn, ColumnCount };
    static constexpr int SortRole = Qt::UserRole;
    static constexpr std::chrono::milliseconds BatchInterval{200};

    struct Row {
        QString Code;
        std::uint64_t Reads = 0;
        qint64 FirstSeen = 0;  // ms since the epoch
        qint64 LastSeen = 0;
    };

    explicit TagTableModel(QObject* parent = nullptr);
    ~TagTableModel() override;

    // Records one read of `code` received at `time` (ms since the epoch).
    void AddRead(const std::string& code, qint64 time);
    // Shows the recorded reads now.
    void Flush();
    // Forgets every row, shown or waiting.
    void Clear();

    // What the model shows: rows in order of first appearance, totals of the shown reads.
    const std::vector<Row>& Rows() const noexcept { return _rows; }
    std::uint64_t TotalReads() const noexcept { return _totalReads; }
    // Reads received in the second before `now` (ms since the epoch), waiting ones included.
    std::size_t ReadsInLastSecond(qint64 now);

    // Local time with milliseconds, as the table shows it ("14:03:27.041").
    static QString DisplayTime(qint64 time);
    // Local date and time with milliseconds, as spreadsheets read a date-time
    // ("2026-12-24 14:03:27.041").
    static QString SpreadsheetTime(qint64 time);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

  signals:
    void SummaryChanged();

  private:
    void Timer_Timeout();

    std::vector<Row> _rows;
    // Row of each code, the rows of the batch's new codes, and the batch's reads (row, time).
    std::unordered_map<std::string, std::size_t> _rowOfCode;
    std::vector<Row> _added;
    std::vector<std::pair<std::size_t, qint64>> _waiting;
    std::deque<qint64> _recentReads;
    std::uint64_t _totalReads = 0;
    QTimer _timer;
};

}  // namespace Varendal::Rfid::UI
