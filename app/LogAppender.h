// LogAppender: the GUI-thread half of the log view. It adds coloured
// paragraphs to the read-only LogView, keeps the log to a bounded size and
// scrolls it to its end while auto-scroll is checked.
//
// Promises:
// - Lines appear in the order they were handed over, each in its own colour.
//   Lines from other threads are gathered and added in batches, at most one
//   batch every few tens of milliseconds while they keep coming; the view
//   lays out and repaints once per batch, and only what it shows. A line
//   added on the GUI thread goes in at once, after the few lines other
//   threads handed over before it (a long backlog stays behind it).
// - A flood never stalls painting and input: a long backlog is added in rounds
//   of a few milliseconds.
// - The log holds at most MaximumLines lines. Past that the oldest
//   LinesRemovedAtOnce are removed at once, and the first paragraph reads
//   "… N lignes plus anciennes retirées du journal." in the marker colour, N
//   counting every line removed since the log was last empty (cleared), with
//   the digit grouping of the texts' locale ("80 000"). Lines
//   on screen stay where they are when older ones go.
// - While auto-scroll is checked, the view is scrolled to its end at most
//   100 ms after the first line it has not yet followed: a burst written on
//   the GUI thread costs one scroll 100 ms after its first line; lines from
//   other threads, already gathered for up to 100 ms, are followed in the
//   same repaint that shows them, at most ten times a second.
// - The view gets a fixed white background and black default text, whatever
//   the palette, so that the fixed line colours always read.
// - Every paragraph remembers when its line was written; SaveLog writes the log
//   with those times.
//
// Threads: constructed, used and destroyed on the GUI thread, except the
// Inbox, which any thread may post to without waiting for the GUI thread.
//
// Ownership: the appender is a child of the view and dies with it; the inbox
// is shared with the writers and outlives the appender: posts that arrive
// after the appender is gone are dropped. The appender does not own the view,
// the scroll bar or the check box.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include <QColor>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

class QCheckBox;
class QScrollBar;

namespace Varendal::Rfid::UI {

class LogView;

class LogAppender final : public QObject {
    Q_OBJECT

  public:
    // One paragraph to add: its text (line breaks inside it already turned into
    // line separators), its colour and when it was written (milliseconds since
    // the epoch).
    struct Line {
        QString Text;
        QColor Colour;
        std::int64_t Time = 0;
    };

    // Where writers on other threads drop their lines.
    class Inbox {
      public:
        // Queues the line for the GUI thread; never waits for it. False when the
        // appender is gone and the line was dropped.
        bool Post(Line line);
        // On the GUI thread only: appends at once (see LogAppender::Append).
        bool AppendNow(Line line);

      private:
        friend class LogAppender;
        std::mutex _lock;
        std::vector<Line> _pending;
        bool _drainPosted = false;
        LogAppender* _target = nullptr;
    };

    static constexpr int MaximumLines = 200000;
    static constexpr int LinesRemovedAtOnce = MaximumLines / 10;

    LogAppender(LogView* richTextBlock, QScrollBar* scrollViewer, QCheckBox* scrollAutoCheckBox,
                QColor markerColour);
    ~LogAppender() override;

    const std::shared_ptr<Inbox>& SharedInbox() const noexcept { return _inbox; }

    // Adds one paragraph at the end of the view; GUI thread only. Lines other
    // threads handed over before go first unless they are a long backlog.
    void Append(Line line);

    const QTimer& ScrollTimer() const noexcept { return _scrollTimer; }

    // The text of the first paragraph once `removedLines` lines have gone.
    static QString MarkerText(std::int64_t removedLines);

    // ISO 8601 local time with milliseconds and the offset from UTC.
    static QString TimeText(std::int64_t msecsSinceEpoch);

    // Writes the log to `fileName` as UTF-8, one line per paragraph: the time the
    // paragraph's line was written, a space, the paragraph's text (line breaks
    // inside a paragraph stay Unicode line separators), a line feed. The file
    // is replaced only once it is complete. Fails with std::runtime_error
    // carrying a French message naming the file.
    static void SaveLog(const LogView& view, const QString& fileName);

  private:
    // Posted by writers: runs a round now, or once the gathering time has passed.
    Q_INVOKABLE void Drain();
    // Appends what waits, within a time budget; a round may follow its lines with a
    // scroll at once (not when the scroll timer runs it).
    void Round(bool mayScroll);
    void FollowAfterRound();
    void TakePending();
    // Appends from the backlog in one batch, until it is empty, a batch's worth of
    // lines is in or `budgetMs` is spent (no limit when negative).
    void AppendBacklog(qint64 budgetMs);
    // Removes the oldest lines and writes the marker.
    void RemoveOldest();
    int LineCount() const;
    void _scrollTimer_Tick();
    void ScrollToEnd();

    LogView* _richTextBlock;
    QScrollBar* _scrollViewer;
    QCheckBox* _scrollAutoCheckBox;
    QColor _markerColour;
    QTimer _scrollTimer;
    std::shared_ptr<Inbox> _inbox;
    std::deque<Line> _backlog;
    QTimer _gatherTimer;
    QTimer _continueTimer;
    QElapsedTimer _lastRound;
    QElapsedTimer _lastScroll;
    std::int64_t _removedLines = 0;
};

}  // namespace Varendal::Rfid::UI
