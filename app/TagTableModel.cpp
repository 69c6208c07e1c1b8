/*
 * Collects reads cheaply and publishes them in batches. AddRead() gives each code a row index and
 * queues the read; Flush(), called by the timer or directly, applies the queue to the counts and
 * times, then appends the new rows. An index handed out while a row still waits in _added is the
 * one it will have in _rows, so rows may be appended or cleared together but not reordered or
 * removed singly.
 */
#include "app/TagTableModel.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include <QDateTime>

namespace Varendal::Rfid::UI {

namespace {

constexpr qint64 RateWindowMs = 1000;

}  // namespace

TagTableModel::TagTableModel(QObject* parent) : QAbstractTableModel(parent) {
    _timer.setInterval(BatchInterval);
    connect(&_timer, &QTimer::timeout, this, &TagTableModel::Timer_Timeout);
}

TagTableModel::~TagTableModel() = default;

void TagTableModel::AddRead(const std::string& code, qint64 time) {
    // A known code costs a look-up and no copy; a new one gets its row, shown with the batch.
    auto [found, isNew] = _rowOfCode.try_emplace(code, _rows.size() + _added.size());
    if (isNew) {
        // The count starts at 0 because this first read is also queued in _waiting, where Flush()
        // counts it.
        _added.push_back({QString::fromStdString(code), 0, time, time});
    }
    // With 3 rows shown and 1 waiting in _added, the next new code gets index 4, which Flush()
    // finds at _added[1].
    _waiting.emplace_back(found->second, time);
    _recentReads.push_back(time);
    // A running timer is left alone: restarting it at each read would push the batch back for as
    // long as reads keep coming.
    if (!_timer.isActive()) {
        _timer.start();
    }
}

void TagTableModel::Flush() {
    if (_waiting.empty()) {
        return;
    }
    const std::size_t shown = _rows.size();
    // These start values cross over, so a batch made up of new codes leaves firstChanged above
    // lastChanged and sends no dataChanged.
    std::size_t firstChanged = std::numeric_limits<std::size_t>::max();
    std::size_t lastChanged = 0;
    for (const auto& [index, time] : _waiting) {
        Row& row = index < shown ? _rows[index] : _added[index - shown];
        ++row.Reads;
        // min and max keep the two times right even when reads are recorded out of time order.
        row.FirstSeen = std::min(row.FirstSeen, time);
        row.LastSeen = std::max(row.LastSeen, time);
        if (index < shown) {
            firstChanged = std::min(firstChanged, index);
            lastChanged = std::max(lastChanged, index);
        }
    }
    _totalReads += _waiting.size();
    _waiting.clear();
    if (firstChanged <= lastChanged) {
        emit dataChanged(index(static_cast<int>(firstChanged), ReadsColumn),
                         index(static_cast<int>(lastChanged), LastSeenColumn));
    }
    if (!_added.empty()) {
        // The last row is inclusive: 3 rows shown and 2 added announce rows 3 to 4. _rows may grow
        // only between the begin and end calls, since rowCount() reads its size.
        beginInsertRows(QModelIndex(), static_cast<int>(shown),
                        static_cast<int>(shown + _added.size() - 1));
        std::move(_added.begin(), _added.end(), std::back_inserter(_rows));
        _added.clear();
        endInsertRows();
    }
    emit SummaryChanged();
}

void TagTableModel::Clear() {
    beginResetModel();
    _rows.clear();
    _rowOfCode.clear();
    _added.clear();
    _waiting.clear();
    _recentReads.clear();
    _totalReads = 0;
    endResetModel();
    _timer.stop();
    emit SummaryChanged();
}

std::size_t TagTableModel::ReadsInLastSecond(qint64 now) {
    // Expired times are taken from the front, which relies on reads being recorded in rising time
    // order. A read at 5000 still counts at 5999 and is dropped at 6000.
    while (!_recentReads.empty() && _recentReads.front() <= now - RateWindowMs) {
        _recentReads.pop_front();
    }
    return _recentReads.size();
}

void TagTableModel::Timer_Timeout() {
    if (_waiting.empty()) {
        emit SummaryChanged();  // the rate falls as the last second empties
    } else {
        Flush();
    }
    // After the last read the timer runs on for about five ticks of 200 ms, until the one-second
    // window is empty.
    if (_waiting.empty() && ReadsInLastSecond(QDateTime::currentMSecsSinceEpoch()) == 0) {
        _timer.stop();
    }
}

QString TagTableModel::DisplayTime(qint64 time) {
    return QDateTime::fromMSecsSinceEpoch(time).time().toString(QStringLiteral("HH:mm:ss.zzz"));
}

QString TagTableModel::SpreadsheetTime(qint64 time) {
    return QDateTime::fromMSecsSinceEpoch(time).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

int TagTableModel::rowCount(const QModelIndex& parent) const {
    // The table is flat: a valid parent is a cell, and cells have no children.
    return parent.isValid() ? 0 : static_cast<int>(_rows.size());
}

int TagTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant TagTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(_rows.size())) {
        return {};
    }
    const Row& row = _rows[static_cast<std::size_t>(index.row())];
    if (role == Qt::TextAlignmentRole) {
        return index.column() == ReadsColumn ? QVariant(Qt::AlignRight | Qt::AlignVCenter)
                                             : QVariant();
    }
    if (role != Qt::DisplayRole && role != SortRole) {
        return {};
    }
    const bool display = role == Qt::DisplayRole;
    switch (index.column()) {
        case CodeColumn:
            return row.Code;
        case ReadsColumn:
            // A number rather than text, so that sorting puts 9 before 10.
            return QVariant::fromValue<qulonglong>(row.Reads);
        case FirstSeenColumn:
            // The displayed text has no date, so sorting on it would put 00:00:00.100 before
            // 23:59:59.900 of the evening before; SortRole gives the full number.
            return display ? QVariant(DisplayTime(row.FirstSeen)) : QVariant(row.FirstSeen);
        case LastSeenColumn:
            return display ? QVariant(DisplayTime(row.LastSeen)) : QVariant(row.LastSeen);
        default:
            return {};
    }
}

QVariant TagTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) {
        return QAbstractTableModel::headerData(section, orientation, role);
    }
    switch (section) {
        case CodeColumn:
            return QStringLiteral("Code");
        case ReadsColumn:
            return QStringLiteral("Lectures");
        case FirstSeenColumn:
            return QStringLiteral("Première lecture");
        case LastSeenColumn:
            return QStringLiteral("Dernière lecture");
        default:
            return {};
    }
}

}  // namespace Varendal::Rfid::UI
