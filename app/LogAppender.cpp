#include "app/LogAppender.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <QCheckBox>
#include <QDateTime>
#include <QFont>
#include <QPalette>
#include <QSaveFile>
#include <QScrollBar>

#include "app/LogView.h"
#include "app/TextLocale.h"

namespace Varendal::Rfid::UI {

namespace {

// How long one round of appending a backlog may hold the event loop, and how many
// lines go between two looks at the clock.
constexpr qint64 RoundBudgetMs = 4;
constexpr std::size_t LinesPerClockCheck = 32;

// While lines keep coming from other threads, a round runs at most this often: one
// batch and one repaint for all the lines of that stretch.
constexpr qint64 GatherMs = 100;

// A line written on the GUI thread takes the lines handed over before it along when
// they are fewer than this; a longer backlog would stall the caller.
constexpr std::size_t CatchUpLines = 256;

// The view follows new lines at most this long after the first one it has not shown.
constexpr qint64 ScrollDelayMs = 100;

// Timers fire a little early or late: a round that comes this close to the next scroll
// scrolls with it rather than leaving a repaint of its own to the timer.
constexpr qint64 TimerSlackMs = 25;

// A round of a long backlog adds at most this many lines.
constexpr std::size_t MaxLinesPerBatch = 5000;

}  // namespace

bool LogAppender::Inbox::Post(Line line) {
    std::lock_guard guard(_lock);
    if (_target == nullptr) {
        return false;
    }
    _pending.push_back(std::move(line));
    if (!_drainPosted) {
        _drainPosted = true;
        // Invoked by name so that the queued call carries no data of ours: the lines
        // travel under _lock. Posting under the lock keeps the appender alive meanwhile.
        QMetaObject::invokeMethod(_target, "Drain", Qt::QueuedConnection);
    }
    return true;
}

bool LogAppender::Inbox::AppendNow(Line line) {
    LogAppender* target = nullptr;
    {
        std::lock_guard guard(_lock);
        target = _target;
    }
    // The appender only dies on the GUI thread, which is the calling thread.
    if (target == nullptr) {
        return false;
    }
    target->Append(std::move(line));
    return true;
}

LogAppender::LogAppender(LogView* richTextBlock, QScrollBar* scrollViewer,
                         QCheckBox* scrollAutoCheckBox, QColor markerColour)
    : QObject(richTextBlock),
      _richTextBlock(richTextBlock),
      _scrollViewer(scrollViewer),
      _scrollAutoCheckBox(scrollAutoCheckBox),
      _markerColour(markerColour),
      _inbox(std::make_shared<Inbox>()) {
    _scrollTimer.setSingleShot(false);
    _scrollTimer.setInterval(static_cast<int>(ScrollDelayMs));
    connect(&_scrollTimer, &QTimer::timeout, this, &LogAppender::_scrollTimer_Tick);
    _gatherTimer.setSingleShot(true);
    connect(&_gatherTimer, &QTimer::timeout, this, [this] { Round(true); });
    _continueTimer.setSingleShot(true);
    _continueTimer.setInterval(0);
    connect(&_continueTimer, &QTimer::timeout, this, [this] { Round(true); });
    // The line colours are fixed, so the ground they are drawn on is too.
    QPalette palette = _richTextBlock->palette();
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::Base, Qt::white);
        palette.setColor(group, QPalette::Text, Qt::black);
    }
    _richTextBlock->setPalette(palette);
    // Log lines are Latin text in a monospace font: they need no shaping, which is most of
    // the cost of laying out a line.
    QFont font = _richTextBlock->font();
    font.setStyleStrategy(QFont::PreferNoShaping);
    _richTextBlock->setFont(font);
    std::lock_guard guard(_inbox->_lock);
    _inbox->_target = this;
}

LogAppender::~LogAppender() {
    std::vector<Line> dropped;
    {
        std::lock_guard guard(_inbox->_lock);
        _inbox->_target = nullptr;
        dropped.swap(_inbox->_pending);
    }
}

void LogAppender::Append(Line line) {
    TakePending();
    if (_backlog.size() < CatchUpLines) {
        _backlog.push_back(std::move(line));
        AppendBacklog(-1);
    } else {
        // A long backlog stays behind: the caller must not wait for it.
        std::deque<Line> later;
        later.swap(_backlog);
        _backlog.push_back(std::move(line));
        AppendBacklog(-1);
        _backlog.swap(later);
    }
    // Lines written here come in bursts of their own: one scroll after the first.
    if (_scrollAutoCheckBox->checkState() == Qt::Checked && !_scrollTimer.isActive()) {
        _scrollTimer.start(static_cast<int>(ScrollDelayMs));
    }
}

void LogAppender::Drain() {
    if (_gatherTimer.isActive() || _continueTimer.isActive() || _scrollTimer.isActive()) {
        return;  // a round is already due; a scroll takes the waiting lines along
    }
    if (_lastRound.isValid() && _lastRound.elapsed() < GatherMs) {
        _gatherTimer.start(static_cast<int>(GatherMs - _lastRound.elapsed()));
        return;
    }
    Round(true);
}

void LogAppender::Round(bool mayScroll) {
    TakePending();
    if (!_backlog.empty()) {
        AppendBacklog(RoundBudgetMs);
        _lastRound.start();
        if (mayScroll) {
            FollowAfterRound();
        }
    }
    if (!_backlog.empty()) {
        // While a backlog lasts writers post nothing: the next round comes from a zero
        // timer, which runs after the timers, input and painting that are due, so a
        // flood of lines never starves them (a chain of posted calls would).
        _continueTimer.start();
        return;
    }
    std::lock_guard guard(_inbox->_lock);
    if (_inbox->_pending.empty()) {
        // Idle again: the next line posted from another thread posts a new drain.
        _inbox->_drainPosted = false;
    } else if (!_scrollTimer.isActive()) {
        // Lines came in meanwhile: gather what follows them before the next batch.
        _gatherTimer.start(static_cast<int>(GatherMs));
    }
}

void LogAppender::FollowAfterRound() {
    if (_scrollAutoCheckBox->checkState() != Qt::Checked || _scrollTimer.isActive()) {
        return;  // a scroll is due anyway, and it takes later lines along
    }
    // The lines of a round have already waited while they were gathered: follow them
    // in the same repaint, unless the view scrolled a moment ago.
    qint64 sinceScroll = _lastScroll.isValid() ? _lastScroll.elapsed() : ScrollDelayMs;
    if (sinceScroll >= ScrollDelayMs - TimerSlackMs) {
        ScrollToEnd();
    } else {
        _scrollTimer.start(static_cast<int>(ScrollDelayMs - sinceScroll));
    }
}

void LogAppender::TakePending() {
    std::vector<Line> arrived;
    {
        std::lock_guard guard(_inbox->_lock);
        arrived.swap(_inbox->_pending);
    }
    for (Line& line : arrived) {
        _backlog.push_back(std::move(line));
    }
}

void LogAppender::AppendBacklog(qint64 budgetMs) {
    if (_richTextBlock->ParagraphCount() == 0) {
        _removedLines = 0;  // new or cleared: the count of removed lines starts again
    }
    QElapsedTimer clock;
    clock.start();
    std::vector<LogView::Paragraph> batch;
    batch.reserve(std::min(_backlog.size(), MaxLinesPerBatch));
    std::size_t sinceClockCheck = 0;
    while (batch.size() < MaxLinesPerBatch && !_backlog.empty()) {
        if (LineCount() + static_cast<int>(batch.size()) >= MaximumLines) {
            _richTextBlock->Append(std::move(batch));
            batch.clear();
            RemoveOldest();
        }
        Line& line = _backlog.front();
        batch.push_back({std::move(line.Text), line.Colour.rgba(), line.Time});
        _backlog.pop_front();
        if (budgetMs >= 0 && ++sinceClockCheck == LinesPerClockCheck) {
            sinceClockCheck = 0;
            if (clock.elapsed() >= budgetMs) {
                break;
            }
        }
    }
    _richTextBlock->Append(std::move(batch));
}

int LogAppender::LineCount() const {
    const int paragraphs = _richTextBlock->ParagraphCount();
    return paragraphs > 0 && _removedLines > 0 ? paragraphs - 1 : paragraphs;
}

void LogAppender::RemoveOldest() {
    const bool hasMarker = _removedLines > 0;
    const int removed = std::min(LinesRemovedAtOnce, LineCount());
    if (removed <= 0) {
        return;
    }
    _removedLines += removed;
    _richTextBlock->ReplaceFirst(
        hasMarker ? removed + 1 : removed,
        {MarkerText(_removedLines), _markerColour.rgba(), QDateTime::currentMSecsSinceEpoch()});
}

void LogAppender::_scrollTimer_Tick() {
    _scrollTimer.stop();
    // Lines waiting for their round go in first: one repaint shows them followed.
    Round(false);
    ScrollToEnd();
}

void LogAppender::ScrollToEnd() {
    _lastScroll.start();
    _scrollViewer->setValue(_scrollViewer->maximum());
}

QString LogAppender::MarkerText(std::int64_t removedLines) {
    return QStringLiteral("… %1 lignes plus anciennes retirées du journal.")
        .arg(GroupedNumber(removedLines));
}

QString LogAppender::TimeText(std::int64_t msecsSinceEpoch) {
    QDateTime local = QDateTime::fromMSecsSinceEpoch(msecsSinceEpoch);
    // With its offset from UTC, so that the time reads the same anywhere.
    return local.toOffsetFromUtc(local.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

void LogAppender::SaveLog(const LogView& view, const QString& fileName) {
    QSaveFile file(fileName);
    auto fail = [&] {
        throw std::runtime_error(
            QStringLiteral("Le journal n'a pas pu être enregistré dans « %1 » : %2.")
                .arg(fileName, file.errorString())
                .toStdString());
    };
    if (!file.open(QIODevice::WriteOnly)) {
        fail();
    }
    QByteArray chunk;
    for (int i = 0; i < view.ParagraphCount(); ++i) {
        const LogView::Paragraph& paragraph = view.ParagraphAt(i);
        chunk += TimeText(paragraph.Time).toUtf8();
        chunk += ' ';
        chunk += paragraph.Text.toUtf8();
        chunk += '\n';
        if (chunk.size() >= qsizetype{64} * 1024) {
            if (file.write(chunk) != chunk.size()) {
                fail();
            }
            chunk.clear();
        }
    }
    if (file.write(chunk) != chunk.size() || !file.commit()) {
        fail();
    }
}

}  // namespace Varendal::Rfid::UI
