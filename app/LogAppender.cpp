#include "app/LogAppender.h"

#include <chrono>
#include <utility>

#include <QCheckBox>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

namespace Varendal::Rfid::UI {

namespace {

// How long one round of appending may hold the event loop, and how many lines
// go between two looks at the clock.
constexpr qint64 RoundBudgetMs = 4;
constexpr std::size_t LinesPerClockCheck = 32;

constexpr int ScrollDelayMs = 100;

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

bool LogAppender::Inbox::AppendNow(const Line& line) {
    LogAppender* target = nullptr;
    {
        std::lock_guard guard(_lock);
        target = _target;
    }
    // The appender only dies on the GUI thread, which is the calling thread.
    if (target == nullptr) {
        return false;
    }
    target->Append(line);
    return true;
}

LogAppender::LogAppender(QPlainTextEdit* richTextBlock, QScrollBar* scrollViewer,
                         QCheckBox* scrollAutoCheckBox)
    : QObject(richTextBlock),
      _richTextBlock(richTextBlock),
      _scrollViewer(scrollViewer),
      _scrollAutoCheckBox(scrollAutoCheckBox),
      _inbox(std::make_shared<Inbox>()) {
    _scrollTimer.setSingleShot(false);
    _scrollTimer.setInterval(ScrollDelayMs);
    connect(&_scrollTimer, &QTimer::timeout, this, &LogAppender::_scrollTimer_Tick);
    _continueTimer.setSingleShot(true);
    _continueTimer.setInterval(0);
    connect(&_continueTimer, &QTimer::timeout, this, &LogAppender::Drain);
    // An undo history would keep a copy of every line for ever.
    _richTextBlock->document()->setUndoRedoEnabled(false);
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

void LogAppender::Append(const Line& line) {
    QTextCursor cursor = EndCursor();
    AppendParagraph(cursor, line);
    cursor.endEditBlock();
    RestartScrollTimerIfAuto();
}

void LogAppender::Drain() {
    {
        std::vector<Line> arrived;
        {
            std::lock_guard guard(_inbox->_lock);
            arrived.swap(_inbox->_pending);
        }
        for (Line& line : arrived) {
            _backlog.push_back(std::move(line));
        }
    }
    QElapsedTimer clock;
    clock.start();
    while (!_backlog.empty() && clock.elapsed() < RoundBudgetMs) {
        AppendBatch(std::min(LinesPerClockCheck, _backlog.size()));
    }
    RestartScrollTimerIfAuto();
    if (_backlog.empty()) {
        std::lock_guard guard(_inbox->_lock);
        if (_inbox->_pending.empty()) {
            // Idle again: the next line posted from another thread posts a new drain.
            _inbox->_drainPosted = false;
            return;
        }
    }
    // More to do. While a drain is under way writers post nothing: the next round comes
    // from a zero timer, which runs after the timers, input and painting that are due, so a
    // flood of lines never starves them (a chain of posted calls would).
    _continueTimer.start();
}

QTextCursor LogAppender::EndCursor() const {
    QTextCursor cursor(_richTextBlock->document());
    cursor.movePosition(QTextCursor::End);
    // One edit block: the document layout handles a whole batch as one change at its end.
    cursor.beginEditBlock();
    return cursor;
}

void LogAppender::AppendParagraph(QTextCursor& cursor, const Line& line) {
    QTextCharFormat format;
    format.setForeground(line.Colour);
    QTextDocument* document = _richTextBlock->document();
    QTextBlock last = document->lastBlock();
    bool emptyDocument =
        document->blockCount() == 1 && last.length() == 1 && last.userState() != ParagraphState;
    if (emptyDocument) {
        // A new or cleared document still has its one empty block: the first paragraph
        // fills it.
        cursor.setBlockCharFormat(format);
    } else {
        cursor.insertBlock(QTextBlockFormat(), format);
    }
    cursor.insertText(line.Text, format);
    cursor.block().setUserState(ParagraphState);
}

void LogAppender::AppendBatch(std::size_t count) {
    QTextCursor cursor = EndCursor();
    for (std::size_t i = 0; i < count; ++i) {
        AppendParagraph(cursor, _backlog.front());
        _backlog.pop_front();
    }
    cursor.endEditBlock();
}

void LogAppender::RestartScrollTimerIfAuto() {
    if (_scrollAutoCheckBox->checkState() == Qt::Checked) {
        _scrollTimer.stop();
        _scrollTimer.start();
    }
}

void LogAppender::_scrollTimer_Tick() {
    _scrollTimer.stop();
    _scrollViewer->setValue(_scrollViewer->maximum());
}

}  // namespace Varendal::Rfid::UI
