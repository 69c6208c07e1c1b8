/*
 * Shows a list of coloured paragraphs, with selection by mouse and keyboard, and lays out text
 * only when its height or lines are needed. The scroll bar's value is a paragraph index;
 * PlacedParagraphs turns it into pixel positions, which painting and hit-testing both use. Changes
 * to the text, width or font go through UpdateScrollRange, which measures the last paragraphs to
 * find how far the bar may go. Cached layouts and the selection's two ends are keyed by sequence
 * number, index plus _firstSeq, so they survive removals at the front. Mouse and key handlers move
 * _anchor and _cursor and ask for a repaint. Two timers run beside this: one scrolls during a drag
 * outside the view, the other frees removed texts in portions.
 */
#include "app/LogView.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyleHints>
#include <QTextLayout>

namespace Varendal::Rfid::UI {

namespace {

// Space between the view's edges and the text.
constexpr int Margin = 4;

// The ground is filled in bands of at most this many rows: the raster engine hands a
// larger fill to its worker threads, and waking them costs the GUI thread more than
// the fill itself.
constexpr int FillBandHeight = 64;

// How many texts of removed paragraphs are freed per turn of the event loop.
constexpr std::size_t ReleasedPerTurn = 1000;

// How often a drag outside the view scrolls it by one paragraph.
constexpr int DragScrollMs = 50;

// Paragraphs keep U+2028 inside their text, where QTextLayout breaks the line; text that leaves
// the view gets line feeds instead, the same character that separates paragraphs.
QString WithLineFeeds(QString text) {
    text.replace(QChar::LineSeparator, u'\n');
    return text;
}

// Characters of one kind for a double-click: letters and digits, spaces, the rest.
int KindOf(QChar c) {
    // The underscore counts as a letter, so a double-click on "TAG_07" takes all six characters.
    if (c.isLetterOrNumber() || c == u'_') {
        return 0;
    }
    return c.isSpace() ? 1 : 2;
}

}  // namespace

// The last call also sets the layout width: _layoutWidth starts at -1 and TextWidth is at least 1,
// so the first UpdateScrollRange sees a difference and stores the real width.
LogView::LogView(QWidget* parent) : QAbstractScrollArea(parent) {
    setFocusPolicy(Qt::StrongFocus);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The paint event fills the ground itself.
    viewport()->setAutoFillBackground(false);
    // Qt no longer clears the viewport before a paint event, so paintEvent has to cover the whole
    // exposed area or old pixels stay visible.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    viewport()->setCursor(Qt::IBeamCursor);
    verticalScrollBar()->setSingleStep(1);
    UpdateScrollRange();
}

// Defined here because the header only declares QTextLayout, and destroying the unique_ptrs in
// _layouts needs the complete type.
LogView::~LogView() = default;

void LogView::Append(Paragraph paragraph) {
    std::vector<Paragraph> one;
    one.push_back(std::move(paragraph));
    Append(std::move(one));
}

// The scroll bar's value is left alone, so a view standing at the old end does not follow the new
// paragraphs; a caller that wants that has to move the bar.
void LogView::Append(std::vector<Paragraph> paragraphs) {
    if (paragraphs.empty()) {
        return;
    }
    const int before = ParagraphCount();
    for (Paragraph& paragraph : paragraphs) {
        _paragraphs.push_back(std::move(paragraph));
    }
    UpdateScrollRange();
    // Paragraphs below the view change nothing on screen.
    const std::vector<Placed> placed = PlacedParagraphs();
    // Placed indices rise, so checking the last one is enough. An empty result gives nothing to
    // compare, and the view is simply repainted.
    if (placed.empty() || placed.back().Index >= before) {
        viewport()->update();
    }
}

// Worked example: with _firstSeq 100, 500 paragraphs and count 200, the replacement gets number
// 299 and the old index 200 becomes index 1, still number 300. A bar value of 250 becomes 51,
// which is the same paragraph, number 350.
void LogView::ReplaceFirst(int count, Paragraph replacement) {
    count = std::clamp(count, 0, ParagraphCount());
    // Read before anything changes, because UpdateScrollRange can shrink the range and the bar
    // then clamps its own value.
    const int value = verticalScrollBar()->value();
    Retire(count);
    _paragraphs.push_front(std::move(replacement));
    _firstSeq += count - 1;
    // The replacement takes the sequence number of the last paragraph removed.
    std::erase_if(_layouts, [this](const auto& entry) { return entry.first <= _firstSeq; });
    // Selection ends that lay in removed text go to the start of the first paragraph kept, or to
    // the replacement if nothing else is left. When both ends were removed they become equal,
    // which means no selection.
    const Position kept{ParagraphCount() > 1 ? _firstSeq + 1 : _firstSeq, 0};
    for (Position* position : {&_anchor, &_cursor}) {
        if (position->Seq <= _firstSeq) {
            *position = kept;
        }
    }
    UpdateScrollRange();
    verticalScrollBar()->setValue(std::max(0, value - (count - 1)));
    viewport()->update();
}

void LogView::Clear() {
    // Must come before Retire, which brings ParagraphCount to zero. Moving the number on also
    // means that later paragraphs do not reuse those of the removed ones.
    _firstSeq += ParagraphCount();
    Retire(ParagraphCount());
    _layouts.clear();
    _anchor = _cursor = Position{_firstSeq, 0};
    UpdateScrollRange();
    viewport()->update();
}

// An index out of range throws std::out_of_range; a negative one becomes a huge unsigned value and
// throws as well.
const LogView::Paragraph& LogView::ParagraphAt(int index) const {
    return _paragraphs.at(static_cast<std::size_t>(index));
}

QString LogView::PlainText() const {
    QString text;
    for (const Paragraph& paragraph : _paragraphs) {
        if (&paragraph != &_paragraphs.front()) {
            text += u'\n';
        }
        text += paragraph.Text;
    }
    return WithLineFeeds(std::move(text));
}

// At least 1, so a viewport narrower than its two margins still gives the layouts a positive
// width.
int LogView::TextWidth() const {
    return std::max(1, viewport()->width() - 2 * Margin);
}

void LogView::ResetLayouts() {
    _layouts.clear();
    _layoutWidth = TextWidth();
}

// Returns the cached layout or builds one for _layoutWidth. The cache is mutable because const
// methods such as HeightOf fill it. The reference holds only until the entry is erased, so do not
// keep it across ResetLayouts, UpdateScrollRange or DropLayoutsOutside.
QTextLayout& LogView::LayoutOf(int index) const {
    const std::int64_t seq = SeqOf(index);
    auto found = _layouts.find(seq);
    if (found != _layouts.end()) {
        return *found->second;
    }
    auto layout = std::make_unique<QTextLayout>(ParagraphAt(index).Text, font(), viewport());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout->setTextOption(option);
    // Kept shaped for painting.
    layout->setCacheEnabled(true);
    layout->beginLayout();
    qreal y = 0;
    // Each line is placed under the one before it, so the last line's y plus its height is the
    // paragraph's height, which HeightOf relies on.
    for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine()) {
        line.setLineWidth(_layoutWidth);
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout->endLayout();
    return *_layouts.emplace(seq, std::move(layout)).first->second;
}

int LogView::HeightOf(int index) const {
    const QTextLayout& layout = LayoutOf(index);
    const int lines = layout.lineCount();
    if (lines == 0) {
        return fontMetrics().lineSpacing();
    }
    QTextLine last = layout.lineAt(lines - 1);
    // Rounded up to whole pixels so that neighbours do not overlap: 33.2 becomes 34. The minimum
    // of 1 makes PlacedParagraphs advance with each paragraph; with zero heights it could walk
    // through the whole log.
    return std::max(1, static_cast<int>(std::ceil(last.y() + last.height())));
}

// Starts at the scroll bar's value and stops once the viewport's height is used up, so the cost
// depends on the screen and not on the log. Entries have consecutive indices and touch each other;
// the last may reach below the viewport.
std::vector<LogView::Placed> LogView::PlacedParagraphs() const {
    std::vector<Placed> placed;
    const int bottom = viewport()->height();
    int top = Margin;
    for (int i = verticalScrollBar()->value(); i < ParagraphCount() && top < bottom; ++i) {
        const int height = HeightOf(i);
        placed.push_back({i, top, height});
        top += height;
    }
    return placed;
}

// Counts from the end how many paragraphs fit whole. With room for 100 pixels and paragraphs of
// 30, the sums are 30, 60, 90 and 120, so three fit; a log of 50 then has its maximum at 47, and
// paragraphs 47 to 49 fill the view.
void LogView::UpdateScrollRange() {
    // Heights depend on the wrap width, so layouts made for another width have to go before
    // anything is measured.
    if (_layoutWidth != TextWidth()) {
        ResetLayouts();
    }
    const int room = viewport()->height() - 2 * Margin;
    int fitting = 0;
    int used = 0;
    for (int i = ParagraphCount() - 1; i >= 0; --i) {
        used += HeightOf(i);
        if (used > room) {
            break;
        }
        ++fitting;
    }
    // At least 1, so a last paragraph taller than the view can still be scrolled to the top, and
    // page moves never have a length of zero.
    _tailFitting = std::max(1, fitting);
    QScrollBar* bar = verticalScrollBar();
    // A new range can show or hide the bar and so change the viewport's width; the resize event
    // then brings control back into this method through viewportEvent.
    bar->setRange(0, std::max(0, ParagraphCount() - _tailFitting));
    bar->setPageStep(_tailFitting);
    DropLayoutsOutside({});
}

// With 30 paragraphs fitting and none placed, up to 184 layouts stay before anything is dropped.
// Erasing here ends references from LayoutOf, which is why paintEvent calls it after drawing.
void LogView::DropLayoutsOutside(const std::vector<Placed>& placed) const {
    // A few screens' worth may stay; past that only what is on screen and the last
    // paragraphs (which set the scroll range) are kept.
    const std::size_t enough = 4 * static_cast<std::size_t>(_tailFitting) + 64 + placed.size();
    if (_layouts.size() <= enough) {
        return;
    }
    // One paragraph more than fits, since UpdateScrollRange also measures the one that no longer
    // fits and would otherwise lay it out again each time.
    const std::int64_t tail = SeqOf(ParagraphCount() - _tailFitting - 1);
    std::int64_t shownFirst = SeqOf(verticalScrollBar()->value());
    // Without placed paragraphs the shown range is estimated from the bar's value: with 30
    // fitting, the 62 paragraphs after the top one are kept too.
    std::int64_t shownLast = shownFirst + 2 * static_cast<std::int64_t>(_tailFitting) + 2;
    if (!placed.empty()) {
        shownFirst = SeqOf(placed.front().Index);
        shownLast = SeqOf(placed.back().Index);
    }
    std::erase_if(_layouts, [&](const auto& entry) {
        return entry.first < tail && (entry.first < shownFirst || entry.first > shownLast);
    });
}

void LogView::paintEvent(QPaintEvent* event) {
    if (_layoutWidth != TextWidth()) {
        UpdateScrollRange();
    }
    QPainter painter(viewport());
    const QRect exposed = event->rect();
    const QBrush ground = palette().brush(QPalette::Base);
    // QRect::bottom() is the last row inside the rectangle, hence the +1 below. An exposed height
    // of 150 is filled in bands of 64, 64 and 22 rows.
    for (int top = exposed.top(); top <= exposed.bottom(); top += FillBandHeight) {
        painter.fillRect(QRect(exposed.left(), top, exposed.width(),
                               std::min(FillBandHeight, exposed.bottom() + 1 - top)),
                         ground);
    }
    const std::vector<Placed> placed = PlacedParagraphs();
    const Position from = std::min(_anchor, _cursor);
    const Position to = std::max(_anchor, _cursor);
    QTextCharFormat selected;
    selected.setBackground(palette().brush(QPalette::Highlight));
    selected.setForeground(palette().brush(QPalette::HighlightedText));
    for (const Placed& shown : placed) {
        if (shown.Top + shown.Height <= exposed.top() || shown.Top > exposed.bottom()) {
            continue;
        }
        const Paragraph& paragraph = ParagraphAt(shown.Index);
        QTextLayout& layout = LayoutOf(shown.Index);
        const std::int64_t seq = SeqOf(shown.Index);
        QList<QTextLayout::FormatRange> selections;
        // A selection from paragraph 12, offset 5, to paragraph 14, offset 3, marks 12 from 5 to
        // its end, 13 whole and 14 up to 3. Empty ranges are left out, so an empty paragraph shows
        // no highlight.
        if (HasSelection() && from.Seq <= seq && seq <= to.Seq) {
            const int start = seq == from.Seq ? from.Offset : 0;
            const int end = seq == to.Seq ? to.Offset : static_cast<int>(paragraph.Text.size());
            if (end > start) {
                selections.append({start, end - start, selected});
            }
        }
        const QPointF origin(Margin, shown.Top);
        painter.setPen(QColor::fromRgba(paragraph.Colour));
        layout.draw(&painter, origin, selections);
        if (hasFocus() && seq == _cursor.Seq) {
            painter.setPen(palette().color(QPalette::Text));
            layout.drawCursor(&painter, origin, _cursor.Offset);
        }
    }
    DropLayoutsOutside(placed);
}

bool LogView::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::Resize) {
        QScrollBar* bar = verticalScrollBar();
        // Noted before the range changes, to keep a view at the end there after the resize. A
        // maximum of 0 does not count as the end: a log that fitted whole stays at its top when
        // the view shrinks.
        const bool atEnd = bar->maximum() > 0 && bar->value() == bar->maximum();
        UpdateScrollRange();
        if (atEnd) {
            bar->setValue(bar->maximum());
        }
    }
    return QAbstractScrollArea::viewportEvent(event);
}

void LogView::changeEvent(QEvent* event) {
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        // Needed explicitly: the layouts hold the old font, but the width is unchanged, so
        // UpdateScrollRange would not discard them by itself.
        ResetLayouts();
        UpdateScrollRange();
        viewport()->update();
    }
}

// The bar moves in paragraphs of differing heights, so the deltas are not pixels and the old
// picture cannot just be shifted by them.
void LogView::scrollContentsBy(int /*dx*/, int /*dy*/) {
    viewport()->update();
}

// Only the height of the point counts, so the side margins belong to the paragraph beside them;
// the top margin and the space below the last paragraph give -1.
int LogView::ParagraphIndexAt(QPoint point) const {
    for (const Placed& shown : PlacedParagraphs()) {
        if (point.y() >= shown.Top && point.y() < shown.Top + shown.Height) {
            return shown.Index;
        }
    }
    return -1;
}

QRect LogView::ParagraphRect(int index) const {
    for (const Placed& shown : PlacedParagraphs()) {
        if (shown.Index == index) {
            return {Margin, shown.Top, TextWidth(), shown.Height};
        }
    }
    return {};
}

// For an empty log this is the number that the next appended paragraph will get.
LogView::Position LogView::EndOfLog() const {
    if (_paragraphs.empty()) {
        return {_firstSeq, 0};
    }
    return {SeqOf(ParagraphCount() - 1), static_cast<int>(_paragraphs.back().Text.size())};
}

// Brings a position to an existing paragraph and an offset from 0 to its length, both included.
// For an empty log the result names no paragraph, so callers check for that before they look up
// text.
LogView::Position LogView::Clamped(Position position) const {
    if (_paragraphs.empty() || position.Seq < _firstSeq) {
        return {_firstSeq, 0};
    }
    if (position.Seq > SeqOf(ParagraphCount() - 1)) {
        return EndOfLog();
    }
    const int length = static_cast<int>(ParagraphAt(IndexOf(position.Seq)).Text.size());
    position.Offset = std::clamp(position.Offset, 0, length);
    return position;
}

// Accepts points outside the viewport, as a drag delivers them: above the first paragraph gives
// its start, below the last one shown gives that one's end.
LogView::Position LogView::PositionAt(QPoint point) const {
    const std::vector<Placed> placed = PlacedParagraphs();
    if (placed.empty()) {
        return EndOfLog();
    }
    if (point.y() < placed.front().Top) {
        return {SeqOf(placed.front().Index), 0};
    }
    for (const Placed& shown : placed) {
        if (point.y() >= shown.Top + shown.Height) {
            continue;
        }
        const QTextLayout& layout = LayoutOf(shown.Index);
        const qreal y = point.y() - shown.Top;
        for (int i = 0; i < layout.lineCount(); ++i) {
            QTextLine line = layout.lineAt(i);
            // The last line also takes points in the fraction of a pixel that HeightOf adds by
            // rounding up.
            if (y < line.y() + line.height() || i == layout.lineCount() - 1) {
                return {SeqOf(shown.Index), line.xToCursor(point.x() - Margin)};
            }
        }
    }
    const int last = placed.back().Index;
    return {SeqOf(last), static_cast<int>(ParagraphAt(last).Text.size())};
}

void LogView::SetCursor(Position position, bool keepAnchor) {
    _cursor = Clamped(position);
    if (!keepAnchor) {
        _anchor = _cursor;
    }
    viewport()->update();
}

// Scrolls no further than needed. A paragraph above the view becomes the top one; one below it is
// brought to the bottom. The position must name an existing paragraph, as SetCursor leaves _cursor
// when the log is not empty.
void LogView::EnsureVisible(const Position& position) {
    if (_paragraphs.empty()) {
        return;
    }
    QScrollBar* bar = verticalScrollBar();
    const int index = IndexOf(position.Seq);
    if (index < bar->value()) {
        bar->setValue(index);
        return;
    }
    // The first paragraph from which `index` still fits whole.
    const int room = viewport()->height() - 2 * Margin;
    int first = index;
    // With room for 100 pixels, paragraphs of 30 and index 20, paragraphs 19 and 18 still fit and
    // 17 does not, so first is 18. A paragraph taller than the room leaves first at index, and its
    // top is shown.
    for (int used = HeightOf(index); first > 0;) {
        used += HeightOf(first - 1);
        if (used > room) {
            break;
        }
        --first;
    }
    if (bar->value() < first) {
        bar->setValue(first);
    }
}

void LogView::SelectAll() {
    _anchor = {_firstSeq, 0};
    _cursor = EndOfLog();
    viewport()->update();
}

QString LogView::SelectedText() const {
    if (!HasSelection()) {
        return {};
    }
    const Position from = std::min(_anchor, _cursor);
    const Position to = std::max(_anchor, _cursor);
    QString text;
    // Goes by sequence number and takes part of the first and last paragraph, with a line feed
    // before each one after the first. Both ends must name paragraphs still held, or ParagraphAt
    // throws.
    for (std::int64_t seq = from.Seq; seq <= to.Seq; ++seq) {
        const QString& paragraph = ParagraphAt(IndexOf(seq)).Text;
        const int start = seq == from.Seq ? from.Offset : 0;
        const int end = seq == to.Seq ? to.Offset : static_cast<int>(paragraph.size());
        if (seq != from.Seq) {
            text += u'\n';
        }
        text += paragraph.mid(start, end - start);
    }
    return WithLineFeeds(std::move(text));
}

void LogView::Copy() const {
    if (HasSelection()) {
        QApplication::clipboard()->setText(SelectedText());
    }
}

// Which entries are enabled is decided here once, so the menu is meant to be created anew each
// time it is shown. The view is also its parent and deletes it at the latest with itself.
QMenu* LogView::CreateContextMenu() {
    auto* menu = new QMenu(this);
    QAction* copy = menu->addAction(QStringLiteral("Copier"));
    copy->setShortcut(QKeySequence::Copy);
    copy->setEnabled(HasSelection());
    connect(copy, &QAction::triggered, this, [this] { Copy(); });
    QAction* selectAll = menu->addAction(QStringLiteral("Tout sélectionner"));
    selectAll->setShortcut(QKeySequence::SelectAll);
    selectAll->setEnabled(!_paragraphs.empty());
    connect(selectAll, &QAction::triggered, this, [this] { SelectAll(); });
    return menu;
}

void LogView::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = CreateContextMenu();
    // popup() returns at once, so the menu has to outlive this method; closing it deletes it,
    // otherwise one menu per right-click would pile up under the view.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

void LogView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    const Position position = PositionAt(event->position().toPoint());
    // A press soon after a double-click is the third click and takes the paragraph. Invalidating
    // the timer keeps the next press from counting as a third click again, and _selecting stays
    // false, so moving the mouse does not change the selection.
    if (_sinceDoubleClick.isValid() &&
        _sinceDoubleClick.elapsed() < QGuiApplication::styleHints()->mouseDoubleClickInterval()) {
        _sinceDoubleClick.invalidate();
        SelectParagraphAt(position);
        return;
    }
    SetCursor(position, (event->modifiers() & Qt::ShiftModifier) != 0);
    _selecting = true;
    _dragPoint = event->position().toPoint();
}

void LogView::mouseMoveEvent(QMouseEvent* event) {
    if (!_selecting || (event->buttons() & Qt::LeftButton) == 0) {
        QAbstractScrollArea::mouseMoveEvent(event);
        return;
    }
    _dragPoint = event->position().toPoint();
    if (_dragPoint.y() < 0 || _dragPoint.y() >= viewport()->height()) {
        // Started only when idle, since restarting it with each move would keep putting off the
        // next scroll step. The timer goes on scrolling from _dragPoint while the mouse is held
        // still outside.
        if (!_dragScrollTimer.isActive()) {
            _dragScrollTimer.start(DragScrollMs, this);
        }
    } else {
        _dragScrollTimer.stop();
    }
    SetCursor(PositionAt(_dragPoint), true);
}

void LogView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mouseReleaseEvent(event);
        return;
    }
    _selecting = false;
    _dragScrollTimer.stop();
    QClipboard* clipboard = QApplication::clipboard();
    // On platforms with a separate mouse selection, such as X11, selected text is offered there
    // too, without touching the normal clipboard. This also covers words and paragraphs picked by
    // clicks, as their release ends up here.
    if (HasSelection() && clipboard->supportsSelection()) {
        clipboard->setText(SelectedText(), QClipboard::Selection);
    }
}

void LogView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mouseDoubleClickEvent(event);
        return;
    }
    SelectWordAt(PositionAt(event->position().toPoint()));
    _sinceDoubleClick.start();
    _selecting = false;
}

void LogView::timerEvent(QTimerEvent* event) {
    if (event->timerId() == _dragScrollTimer.timerId()) {
        DragScroll();
    } else if (event->timerId() == _releaseTimer.timerId()) {
        ReleaseRetired();
    } else {
        QAbstractScrollArea::timerEvent(event);
    }
}

// Needs 0 <= count <= ParagraphCount(). Moves the texts out first, so the erase has only emptied
// strings to destroy. _firstSeq, the layouts and the selection are left to the caller. The timer
// of 0 ms fires once per turn of the event loop.
void LogView::Retire(int count) {
    _retired.reserve(_retired.size() + static_cast<std::size_t>(count));
    for (auto it = _paragraphs.begin(); it != _paragraphs.begin() + count; ++it) {
        _retired.push_back(std::move(it->Text));
    }
    _paragraphs.erase(_paragraphs.begin(), _paragraphs.begin() + count);
    if (!_retired.empty() && !_releaseTimer.isActive()) {
        _releaseTimer.start(0, this);
    }
}

// Takes texts from the end, so the remaining ones need not move: 2500 texts go in turns of 1000,
// 1000 and 500, and the last turn stops the timer.
void LogView::ReleaseRetired() {
    const std::size_t released = std::min(_retired.size(), ReleasedPerTurn);
    _retired.erase(_retired.end() - static_cast<std::ptrdiff_t>(released), _retired.end());
    if (_retired.empty()) {
        _releaseTimer.stop();
        _retired.shrink_to_fit();
    }
}

// The bar clamps its value, so steps past either end do nothing. The cursor is looked up again
// after the step because another paragraph now lies under the same point.
void LogView::DragScroll() {
    QScrollBar* bar = verticalScrollBar();
    if (_dragPoint.y() < 0) {
        bar->setValue(bar->value() - 1);
    } else if (_dragPoint.y() >= viewport()->height()) {
        bar->setValue(bar->value() + 1);
    }
    SetCursor(PositionAt(_dragPoint), true);
}

void LogView::SelectWordAt(const Position& position) {
    if (_paragraphs.empty()) {
        return;
    }
    const Position at = Clamped(position);
    const QString& text = ParagraphAt(IndexOf(at.Seq)).Text;
    if (text.isEmpty()) {
        SetCursor(at, false);
        return;
    }
    // A click behind the text gives an offset equal to its length, so the last character is used.
    // In "RFID 42 ok", offset 5 is the 4 and the selection runs from 5 to 7; offset 4 takes just
    // the space.
    int start = std::min(at.Offset, static_cast<int>(text.size()) - 1);
    const int kind = KindOf(text[start]);
    int end = start + 1;
    while (start > 0 && KindOf(text[start - 1]) == kind) {
        --start;
    }
    while (end < text.size() && KindOf(text[end]) == kind) {
        ++end;
    }
    _anchor = {at.Seq, start};
    _cursor = {at.Seq, end};
    viewport()->update();
}

void LogView::SelectParagraphAt(const Position& position) {
    if (_paragraphs.empty()) {
        return;
    }
    const Position at = Clamped(position);
    _anchor = {at.Seq, 0};
    _cursor = {at.Seq, static_cast<int>(ParagraphAt(IndexOf(at.Seq)).Text.size())};
    viewport()->update();
}

// Returns true for a movement key even when the log is empty or the cursor cannot go further, so
// the key does not reach the base class, which would scroll with it.
bool LogView::MoveCursor(QKeyEvent* event) {
    enum class Move { PreviousChar, NextChar, Up, Down, Start, End, Top, Bottom, PageUp, PageDown };
    struct Binding {
        QKeySequence::StandardKey MoveKey;
        QKeySequence::StandardKey SelectKey;
        Move Kind;
    };
    static const Binding bindings[] = {
        {QKeySequence::MoveToPreviousChar, QKeySequence::SelectPreviousChar, Move::PreviousChar},
        {QKeySequence::MoveToNextChar, QKeySequence::SelectNextChar, Move::NextChar},
        {QKeySequence::MoveToPreviousLine, QKeySequence::SelectPreviousLine, Move::Up},
        {QKeySequence::MoveToNextLine, QKeySequence::SelectNextLine, Move::Down},
        {QKeySequence::MoveToStartOfLine, QKeySequence::SelectStartOfLine, Move::Start},
        {QKeySequence::MoveToEndOfLine, QKeySequence::SelectEndOfLine, Move::End},
        {QKeySequence::MoveToStartOfDocument, QKeySequence::SelectStartOfDocument, Move::Top},
        {QKeySequence::MoveToEndOfDocument, QKeySequence::SelectEndOfDocument, Move::Bottom},
        {QKeySequence::MoveToPreviousPage, QKeySequence::SelectPreviousPage, Move::PageUp},
        {QKeySequence::MoveToNextPage, QKeySequence::SelectNextPage, Move::PageDown},
    };
    for (const Binding& binding : bindings) {
        const bool select = event->matches(binding.SelectKey);
        if (!select && !event->matches(binding.MoveKey)) {
            continue;
        }
        if (_paragraphs.empty()) {
            return true;
        }
        Position at = Clamped(_cursor);
        const std::int64_t firstSeq = _firstSeq;
        const std::int64_t lastSeq = SeqOf(ParagraphCount() - 1);
        auto lengthOf = [this](std::int64_t seq) {
            return static_cast<int>(ParagraphAt(IndexOf(seq)).Text.size());
        };
        const auto page = static_cast<std::int64_t>(_tailFitting);
        switch (binding.Kind) {
            case Move::PreviousChar:
                if (at.Offset > 0) {
                    --at.Offset;
                } else if (at.Seq > firstSeq) {
                    // Crosses a paragraph boundary in one step: from paragraph 8, offset 0, to the
                    // end of paragraph 7. NextChar does the reverse.
                    at = {at.Seq - 1, lengthOf(at.Seq - 1)};
                }
                break;
            case Move::NextChar:
                if (at.Offset < lengthOf(at.Seq)) {
                    ++at.Offset;
                } else if (at.Seq < lastSeq) {
                    at = {at.Seq + 1, 0};
                }
                break;
            case Move::Up:
                // Up, Down and the page keys move by whole paragraphs, not wrapped lines, and keep
                // the offset. SetCursor then shortens it: from offset 40 into a paragraph of 10
                // characters gives 10, and the 40 is not remembered.
                at.Seq = std::max(firstSeq, at.Seq - 1);
                break;
            case Move::Down:
                at.Seq = std::min(lastSeq, at.Seq + 1);
                break;
            case Move::Start:
                at.Offset = 0;
                break;
            case Move::End:
                at.Offset = lengthOf(at.Seq);
                break;
            case Move::Top:
                at = {firstSeq, 0};
                break;
            case Move::Bottom:
                at = EndOfLog();
                break;
            case Move::PageUp:
                at.Seq = std::max(firstSeq, at.Seq - page);
                break;
            case Move::PageDown:
                at.Seq = std::min(lastSeq, at.Seq + page);
                break;
        }
        SetCursor(at, select);
        EnsureVisible(_cursor);
        return true;
    }
    return false;
}

void LogView::keyPressEvent(QKeyEvent* event) {
    if (event->matches(QKeySequence::Copy)) {
        Copy();
    } else if (event->matches(QKeySequence::SelectAll)) {
        SelectAll();
    } else if (!MoveCursor(event)) {
        // The base class decides here whether the event is accepted, so accept() below is skipped.
        QAbstractScrollArea::keyPressEvent(event);
        return;
    }
    event->accept();
}

void LogView::focusInEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusInEvent(event);
    // paintEvent draws the text cursor only while the view has focus, so gaining or losing it
    // needs a repaint.
    viewport()->update();
}

void LogView::focusOutEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusOutEvent(event);
    viewport()->update();
}

}  // namespace Varendal::Rfid::UI
