#include "app/LogAppender.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <QCheckBox>
#include <QDateTime>
#include <QFont>
#include <QPalette>
#include <QPlainTextEdit>
#include <QSaveFile>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

namespace Varendal::Rfid::UI {

namespace {

// How long one round of appending a backlog may hold the event loop, and how many
// lines go between two looks at the clock.
constexpr qint64 RoundBudgetMs = 4;
constexpr std::size_t LinesPerClockCheck = 32;

// While lines keep coming from other threads, a round runs at most this often: one
// edit, one layout and one repaint for all the lines of that stretch.
constexpr qint64 GatherMs = 100;

// A line written on the GUI thread takes the lines handed over before it along when
// they are fewer than this; a longer backlog would stall the caller.
constexpr std::size_t CatchUpLines = 256;

// The view follows new lines at most this long after the first one it has not shown.
constexpr qint64 ScrollDelayMs = 100;

// Timers fire a little early or late: a round that comes this close to the next scroll
// scrolls with it rather than leaving a repaint of its own to the timer.
constexpr qint64 TimerSlackMs = 25;

// A removal of LinesRemovedAtOnce lines goes in steps of this many, one per round, so
// that no single edit of the document stalls the event loop; an edit adds at most as
// many lines, so that one step always makes room for it.
constexpr int LinesRemovedPerStep = 2000;
constexpr std::size_t MaxLinesPerEdit = LinesRemovedPerStep;

// When a paragraph's line was written.
class ParagraphData final : public QTextBlockUserData {
  public:
    explicit ParagraphData(std::int64_t time) : Time(time) {}
    std::int64_t Time;
};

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

LogAppender::LogAppender(QPlainTextEdit* richTextBlock, QScrollBar* scrollViewer,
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
    // An undo history would keep a copy of every line for ever.
    _richTextBlock->document()->setUndoRedoEnabled(false);
    // The line colours are fixed, so the ground they are drawn on is too.
    QPalette palette = _richTextBlock->palette();
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::Base, Qt::white);
        palette.setColor(group, QPalette::Text, Qt::black);
    }
    _richTextBlock->setPalette(palette);
    // Log lines are Latin text in a monospace font: they need no shaping, which is most of
    // the cost of laying out each new line.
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
    if (RemovalDue(std::min(_backlog.size() + 1, CatchUpLines))) {
        RemoveOldest(_richTextBlock->document());
    }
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
    if (!_backlog.empty() && !_removedLastRound && RemovalDue(_backlog.size())) {
        // A step of removing old lines has a turn of the event loop to itself (the
        // document may compact its text after it, which takes a while on a full log),
        // and makes room for the next round's lines.
        RemoveOldest(_richTextBlock->document());
        _removedLastRound = true;
    } else if (!_backlog.empty()) {
        _removedLastRound = false;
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
        // Lines came in meanwhile: gather what follows them before the next edit.
        _gatherTimer.start(static_cast<int>(GatherMs));
    }
}

bool LogAppender::RemovalDue(std::size_t linesToAdd) {
    const auto room =
        static_cast<std::size_t>(MaximumLines - LineCount(_richTextBlock->document()));
    if (_removalDue == 0 && std::min(linesToAdd, MaxLinesPerEdit) > room) {
        _removalDue = LinesRemovedAtOnce;
    }
    return _removalDue > 0;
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
    QTextDocument* document = _richTextBlock->document();
    QElapsedTimer clock;
    clock.start();
    QTextCursor cursor(document);
    cursor.movePosition(QTextCursor::End);
    // One edit: the document layout handles the whole batch as one change at its end.
    cursor.beginEditBlock();
    std::size_t sinceClockCheck = 0;
    for (std::size_t added = 0; added < MaxLinesPerEdit && !_backlog.empty(); ++added) {
        if (LineCount(document) >= MaximumLines) {
            // Full (callers make room beforehand; this keeps the limit whatever happens).
            // The removal is an edit of its own, so that the layout sees a change at each
            // end instead of one across the whole log.
            cursor.endEditBlock();
            if (_removalDue == 0) {
                _removalDue = LinesRemovedAtOnce;
            }
            RemoveOldest(document);
            cursor.movePosition(QTextCursor::End);
            cursor.beginEditBlock();
        }
        AppendParagraph(cursor, _backlog.front());
        _backlog.pop_front();
        if (budgetMs >= 0 && ++sinceClockCheck == LinesPerClockCheck) {
            sinceClockCheck = 0;
            if (clock.elapsed() >= budgetMs) {
                break;
            }
        }
    }
    cursor.endEditBlock();
}

const QTextCharFormat& LogAppender::FormatOf(const QColor& colour) {
    // A handful of colours: made once each, shared by every line of that colour.
    for (const auto& [known, format] : _formats) {
        if (known == colour) {
            return format;
        }
    }
    QTextCharFormat format;
    format.setForeground(colour);
    return _formats.emplace_back(colour, format).second;
}

void LogAppender::AppendParagraph(QTextCursor& cursor, const Line& line) {
    const QTextCharFormat& format = FormatOf(line.Colour);
    QTextDocument* document = _richTextBlock->document();
    QTextBlock last = document->lastBlock();
    bool emptyDocument =
        document->blockCount() == 1 && last.length() == 1 && last.userState() != ParagraphState;
    if (emptyDocument) {
        // A new or cleared document still has its one empty block: the first paragraph
        // fills it, and the count of removed lines starts again.
        _removedLines = 0;
        _removalDue = 0;
        cursor.setBlockCharFormat(format);
    } else {
        cursor.insertBlock(_blockFormat, format);
    }
    cursor.insertText(line.Text, format);
    QTextBlock block = cursor.block();
    block.setUserState(ParagraphState);
    block.setUserData(new ParagraphData(line.Time));
}

int LogAppender::LineCount(const QTextDocument* document) const {
    if (document->firstBlock().userState() != ParagraphState) {
        return 0;  // empty
    }
    return document->blockCount() - (_removedLines > 0 ? 1 : 0);
}

void LogAppender::RemoveOldest(QTextDocument* document) {
    const bool hasMarker = _removedLines > 0;
    const int removed = std::min({LinesRemovedPerStep, _removalDue, LineCount(document)});
    if (removed <= 0) {
        _removalDue = 0;
        return;
    }
    // The blocks that go: the marker's block is kept and rewritten; without a marker the
    // oldest line's block becomes the marker.
    QTextBlock last = document->findBlockByNumber(hasMarker ? removed : removed - 1);
    QTextBlock firstKept = last.next();
    // How far the lines kept move up: all the view lines above them but the marker's.
    const int moved = firstKept.isValid() ? firstKept.firstLineNumber() - 1 : 0;
    const int scrollBefore = _scrollViewer->value();

    QTextCursor cut(document);
    cut.beginEditBlock();
    cut.setPosition(last.position() + last.length() - 1, QTextCursor::KeepAnchor);
    // What remains of the first block is empty, and the block itself stays: it is the
    // marker from here on, with a time of its own.
    cut.removeSelectedText();
    _removedLines += removed;
    _removalDue -= removed;
    QTextCharFormat format;
    format.setForeground(_markerColour);
    cut.setBlockCharFormat(format);
    cut.insertText(MarkerText(_removedLines), format);
    QTextBlock marker = cut.block();
    marker.setUserState(ParagraphState);
    marker.setUserData(new ParagraphData(QDateTime::currentMSecsSinceEpoch()));
    cut.endEditBlock();
    // The lines on screen stay on screen.
    _scrollViewer->setValue(std::max(0, scrollBefore - moved));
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
    return QStringLiteral("… %1 lignes plus anciennes retirées du journal.").arg(removedLines);
}

std::optional<std::int64_t> LogAppender::TimeOf(const QTextBlock& block) {
    const auto* data = dynamic_cast<const ParagraphData*>(block.userData());
    if (block.userState() != ParagraphState || data == nullptr) {
        return std::nullopt;
    }
    return data->Time;
}

QString LogAppender::TimeText(std::int64_t msecsSinceEpoch) {
    QDateTime local = QDateTime::fromMSecsSinceEpoch(msecsSinceEpoch);
    // With its offset from UTC, so that the time reads the same anywhere.
    return local.toOffsetFromUtc(local.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

void LogAppender::SaveLog(const QTextDocument& document, const QString& fileName) {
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
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        std::optional<std::int64_t> time = TimeOf(block);
        if (!time) {
            continue;  // the empty block of an empty log
        }
        chunk += TimeText(*time).toUtf8();
        chunk += ' ';
        chunk += block.text().toUtf8();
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
