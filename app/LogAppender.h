// LogAppender: the GUI-thread half of the log view. It adds coloured
// paragraphs to a read-only QPlainTextEdit and scrolls it to its end 100 ms
// after the last append of a burst while auto-scroll is checked.
//
// Threads: constructed, used and destroyed on the GUI thread, except the
// Inbox, which any thread may post to without waiting for the GUI thread.
// Lines posted to the inbox are appended from the event loop in posting
// order, in rounds of a few milliseconds so that a flood of lines never
// stalls painting and input.
//
// Ownership: the appender is a child of the view and dies with it; the
// inbox is shared with the writers and outlives the appender: posts that
// arrive after the appender is gone are dropped. The appender does not own
// the view, the scroll bar or the check box.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include <QColor>
#include <QObject>
#include <QString>
#include <QTimer>

class QCheckBox;
class QTextCursor;
class QPlainTextEdit;
class QScrollBar;

namespace Varendal::Rfid::UI {

class LogAppender final : public QObject {
    Q_OBJECT

  public:
    // One paragraph to add: its text (line breaks inside it already turned into
    // line separators) and its colour.
    struct Line {
        QString Text;
        QColor Colour;
    };

    // Where writers on other threads drop their lines.
    class Inbox {
      public:
        // Queues the line for the GUI thread; never waits for it. False when the
        // appender is gone and the line was dropped.
        bool Post(Line line);
        // On the GUI thread only: appends at once, ahead of lines still queued.
        bool AppendNow(const Line& line);

      private:
        friend class LogAppender;
        std::mutex _lock;
        std::vector<Line> _pending;
        bool _drainPosted = false;
        LogAppender* _target = nullptr;
    };

    // Block state that marks a paragraph added by an appender.
    static constexpr int ParagraphState = 1;

    LogAppender(QPlainTextEdit* richTextBlock, QScrollBar* scrollViewer,
                QCheckBox* scrollAutoCheckBox);
    ~LogAppender() override;

    const std::shared_ptr<Inbox>& SharedInbox() const noexcept { return _inbox; }

    // Adds one paragraph at the end of the view; GUI thread only.
    void Append(const Line& line);

    const QTimer& ScrollTimer() const noexcept { return _scrollTimer; }

  private:
    // Takes what the inbox holds and appends it, one time-boxed round at a time.
    Q_INVOKABLE void Drain();
    void _scrollTimer_Tick();
    QTextCursor EndCursor() const;
    void AppendParagraph(QTextCursor& cursor, const Line& line);
    void AppendBatch(std::size_t count);
    void RestartScrollTimerIfAuto();

    QPlainTextEdit* _richTextBlock;
    QScrollBar* _scrollViewer;
    QCheckBox* _scrollAutoCheckBox;
    QTimer _scrollTimer;
    std::shared_ptr<Inbox> _inbox;
    std::deque<Line> _backlog;
    QTimer _continueTimer;
};

}  // namespace Varendal::Rfid::UI
