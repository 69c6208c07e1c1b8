/*
 * Turns trace messages into coloured lines and hands them to a LogAppender, which adds them to the
 * log view. TraceEvent sets _currentForeground for the length of one call and goes through
 * WriteLine to Write, which stamps the line with colour and time and picks the route by thread.
 * That colour is shared state without a lock of its own, so calls must not overlap.
 */
#include "app/TextBoxTraceListener.h"

#include <QCheckBox>
#include <QDateTime>
#include <QScrollBar>

#include "platform/Errors.h"

namespace Varendal::Rfid::UI {

namespace {

// Returns the pointer it checks, so that it can be used inside the initialiser list.
template <typename T>
T* Required(T* control, const char* paramName) {
    if (control == nullptr) {
        throw Platform::ArgumentNullError(paramName);
    }
    return control;
}

}  // namespace

const QColor& TextBoxTraceListener::VerboseBrush() {
    static const QColor colour(0x80, 0x80, 0x80);
    return colour;
}

const QColor& TextBoxTraceListener::InformationBrush() {
    static const QColor colour(0x00, 0x00, 0x8B);
    return colour;
}

const QColor& TextBoxTraceListener::WarningBrush() {
    static const QColor colour(0xFF, 0x8C, 0x00);
    return colour;
}

const QColor& TextBoxTraceListener::ErrorBrush() {
    static const QColor colour(0x8B, 0x00, 0x00);
    return colour;
}

const QColor& TextBoxTraceListener::OtherBrush() {
    static const QColor colour(0x00, 0x00, 0x00);
    return colour;
}

TextBoxTraceListener::TextBoxTraceListener(LogView* richTextBlock, QScrollBar* scrollViewer,
                                           QCheckBox* scrollAutoCheckBox)
    : TraceListener("TextBoxTraceListener"),
      _richTextBlock(Required(richTextBlock, "richTextBlock")),
      _uiThread(std::this_thread::get_id()),
      _currentForeground(OtherBrush()) {
    // The view was already checked in the initialiser list. These checks come before the appender
    // is created, so a refused constructor leaves no child behind in the view.
    Required(scrollViewer, "scrollViewer");
    Required(scrollAutoCheckBox, "scrollAutoCheckBox");
    // Owned by the view: it dies with the page's controls, on the GUI thread.
    auto* appender =
        new LogAppender(richTextBlock, scrollViewer, scrollAutoCheckBox, VerboseBrush());
    _inbox = appender->SharedInbox();
}

QColor TextBoxTraceListener::ColourOf(Platform::TraceEventType eventType) {
    switch (eventType) {
        case Platform::TraceEventType::Verbose:
            return VerboseBrush();
        case Platform::TraceEventType::Information:
            return InformationBrush();
        case Platform::TraceEventType::Warning:
            return WarningBrush();
        case Platform::TraceEventType::Error:
            return ErrorBrush();
        default:
            return OtherBrush();
    }
}

void TextBoxTraceListener::TraceEvent(const Platform::TraceEventCache& /*eventCache*/,
                                      const std::string& /*source*/,
                                      Platform::TraceEventType eventType, int /*id*/,
                                      const std::string& message) {
    _currentForeground = ColourOf(eventType);
    try {
        WriteLine(message);
    } catch (...) {
        // Without this reset, a failed event would leave its colour to the next direct Write.
        _currentForeground = OtherBrush();
        throw;
    }
    _currentForeground = OtherBrush();
}

void TextBoxTraceListener::WriteLine(const std::string& message) {
    Write(message + "\r\n");
}

void TextBoxTraceListener::Write(const std::string& message) {
    LogAppender::Line line{ParagraphText(message), _currentForeground,
                           QDateTime::currentMSecsSinceEpoch()};
    // _uiThread is the thread that ran the constructor; only there may the view be touched
    // directly.
    if (std::this_thread::get_id() == _uiThread) {
        _inbox->AppendNow(std::move(line));
    } else {
        _inbox->Post(std::move(line));
    }
}

void TextBoxTraceListener::SaveLog(const QString& fileName) const {
    LogAppender::SaveLog(*_richTextBlock, fileName);
}

QString TextBoxTraceListener::ParagraphText(const std::string& message) {
    QString text = QString::fromUtf8(message.data(), static_cast<qsizetype>(message.size()));
    // The paragraph itself is the final line break.
    if (text.endsWith(QStringLiteral("\r\n"))) {
        // Only one final break goes: "a\n\n" keeps its first, which becomes a separator.
        text.chop(2);
    } else if (text.endsWith(u'\n') || text.endsWith(u'\r')) {
        text.chop(1);
    }
    // The pair must be replaced before the single characters, or one CR LF would yield two
    // separators: "a\r\nb\r\n" becomes a, one separator, b.
    text.replace(QStringLiteral("\r\n"), QString(QChar::LineSeparator));
    text.replace(u'\n', QChar::LineSeparator);
    text.replace(u'\r', QChar::LineSeparator);
    return text;
}

}  // namespace Varendal::Rfid::UI
