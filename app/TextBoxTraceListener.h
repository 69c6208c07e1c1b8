// TextBoxTraceListener: shows trace events as colour-coded paragraphs in the
// main page's log.
//
// Promises:
// - Each event becomes one paragraph in the colour of its type: gray
//   verbose, dark blue information, dark orange warning, dark red error,
//   black for anything else, critical included. Text written through Write
//   or WriteLine directly is black. No header, time stamp, source or id is
//   shown.
// - A paragraph holds the message; a line break that ends the message ends
//   the paragraph, and line breaks inside it become line separators of the
//   same paragraph, so a multi-line message stays one paragraph.
// - Threads: construct it on the GUI thread. TraceEvent, Write and WriteLine
//   may be called from any thread, one call at a time (the trace source's
//   lock provides that). On the GUI thread the paragraph is added at once
//   (after the few paragraphs other threads handed over before it); from any
//   other thread it is handed to the GUI thread without waiting and added
//   there in calling order, in batches at most 100 ms apart. Each paragraph
//   keeps the time it was written, for SaveLog; the view shows no times.
// - While the auto-scroll box is checked, the log is scrolled to its end at
//   most 100 ms after the first paragraph it has not yet followed.
// - The log keeps the latest 200,000 lines; older ones give way to a marker
//   paragraph that counts them (see LogAppender). The view has a fixed white
//   ground and black default text.
// - Ownership: the three controls belong to the page; the listener's GUI
//   half lives as a child of the rich text view and dies with it. Calls that
//   arrive after the view is gone are dropped, so the listener may outlive
//   the page.
// Failures: the constructor refuses a missing control with ArgumentNullError
// naming "richTextBlock", "scrollViewer" or "scrollAutoCheckBox", in that
// order.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include <QColor>

#include "app/LogAppender.h"
#include "app/LogView.h"
#include "platform/TraceListener.h"

class QCheckBox;
class QScrollBar;

namespace Varendal::Rfid::UI {

class TextBoxTraceListener final : public Platform::TraceListener {
  public:
    TextBoxTraceListener(LogView* richTextBlock, QScrollBar* scrollViewer,
                         QCheckBox* scrollAutoCheckBox);

    void TraceEvent(const Platform::TraceEventCache& eventCache, const std::string& source,
                    Platform::TraceEventType eventType, int id,
                    const std::string& message) override;
    void Write(const std::string& message) override;
    void WriteLine(const std::string& message) override;

    LogView* RichTextBlock() const noexcept { return _richTextBlock; }

    // GUI thread: writes the log shown to `fileName`, each paragraph prefixed
    // with the time its line was written (LogAppender::SaveLog, which says how
    // it fails). Lines still on their way to the view are not included.
    void SaveLog(const QString& fileName) const;

    // The colour of an event type's paragraphs.
    static QColor ColourOf(Platform::TraceEventType eventType);

    // The text of the paragraph that shows a message.
    static QString ParagraphText(const std::string& message);

  private:
    static const QColor& VerboseBrush();
    static const QColor& InformationBrush();
    static const QColor& WarningBrush();
    static const QColor& ErrorBrush();
    static const QColor& OtherBrush();

    LogView* _richTextBlock;
    std::thread::id _uiThread;
    std::shared_ptr<LogAppender::Inbox> _inbox;
    QColor _currentForeground;
};

}  // namespace Varendal::Rfid::UI
