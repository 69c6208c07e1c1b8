// LogView: the read-only view of the main page's log, a list of coloured
// paragraphs.
//
// Promises:
// - Holds paragraphs (text, colour, the time the line was written) in order.
//   Adding paragraphs at the end and replacing the first ones cost in
//   proportion to the paragraphs added or removed, never to the paragraphs
//   held; only the paragraphs on screen are laid out and painted.
// - A paragraph wraps at the view's width; a line separator inside it starts
//   a new line of the same paragraph.
// - The vertical scroll bar counts paragraphs: its value is the paragraph at
//   the top of the view, and at its maximum the last paragraph is shown
//   whole at the bottom. The view only moves when the scroll bar does (and
//   when the first paragraphs are replaced, so that those on screen stay
//   there).
// - The operator selects text with the mouse (drag; double-click a word;
//   triple-click a paragraph; Shift+click extends) or the keyboard (arrows,
//   Home, End, page keys and Ctrl with Shift), copies it with Ctrl+C and
//   selects everything with Ctrl+A; the context menu offers "Copier" and
//   "Tout sélectionner". Copied text has one line per paragraph.
// - The ground is the palette's Base colour; paragraphs are drawn in their
//   own colours.
//
// Threads: GUI thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include <QAbstractScrollArea>
#include <QBasicTimer>
#include <QColor>
#include <QElapsedTimer>
#include <QPoint>
#include <QRect>
#include <QString>

class QMenu;
class QTextLayout;

namespace Varendal::Rfid::UI {

class LogView final : public QAbstractScrollArea {
    Q_OBJECT

  public:
    struct Paragraph {
        QString Text;
        QRgb Colour = 0xFF000000;
        // Milliseconds since the epoch.
        std::int64_t Time = 0;
    };

    explicit LogView(QWidget* parent = nullptr);
    ~LogView() override;

    // Adds the paragraphs at the end, in order.
    void Append(std::vector<Paragraph> paragraphs);
    void Append(Paragraph paragraph);
    // Replaces the first `count` paragraphs (at most all of them) by `replacement`.
    // The paragraphs on screen stay where they are; a selection in the removed ones
    // shrinks to what is kept.
    void ReplaceFirst(int count, Paragraph replacement);
    // Removes every paragraph.
    void Clear();

    int ParagraphCount() const noexcept { return static_cast<int>(_paragraphs.size()); }
    // 0 <= index < ParagraphCount().
    const Paragraph& ParagraphAt(int index) const;
    // Every paragraph, one line each (line separators as line feeds).
    QString PlainText() const;

    // The paragraph shown at a point of the viewport, -1 if none.
    int ParagraphIndexAt(QPoint point) const;
    // Where a paragraph is drawn in the viewport; empty when it is not on screen.
    QRect ParagraphRect(int index) const;

    bool HasSelection() const noexcept { return _anchor != _cursor; }
    QString SelectedText() const;
    void SelectAll();
    // Puts the selected text on the clipboard (nothing when nothing is selected).
    void Copy() const;
    // The context menu's actions, "Copier" and "Tout sélectionner", acting on this view;
    // the caller owns the menu.
    QMenu* CreateContextMenu();

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

  private:
    // A place in the text: the paragraph by its sequence number (which stays the same
    // while paragraphs before it go) and a character offset.
    struct Position {
        std::int64_t Seq = 0;
        int Offset = 0;
        friend bool operator==(const Position&, const Position&) = default;
        friend bool operator<(const Position& a, const Position& b) {
            return a.Seq != b.Seq ? a.Seq < b.Seq : a.Offset < b.Offset;
        }
    };
    struct Placed {
        int Index;
        int Top;
        int Height;
    };

    std::int64_t SeqOf(int index) const noexcept { return _firstSeq + index; }
    int IndexOf(std::int64_t seq) const noexcept { return static_cast<int>(seq - _firstSeq); }
    int TextWidth() const;
    QTextLayout& LayoutOf(int index) const;
    int HeightOf(int index) const;
    std::vector<Placed> PlacedParagraphs() const;
    void UpdateScrollRange();
    void DropLayoutsOutside(const std::vector<Placed>& placed) const;
    void ResetLayouts();
    Position PositionAt(QPoint point) const;
    Position Clamped(Position position) const;
    Position EndOfLog() const;
    void SetCursor(Position position, bool keepAnchor);
    void EnsureVisible(const Position& position);
    bool MoveCursor(QKeyEvent* event);
    void SelectWordAt(const Position& position);
    void SelectParagraphAt(const Position& position);
    void DragScroll();
    // Removes the first `count` paragraphs; their texts are freed later.
    void Retire(int count);
    void ReleaseRetired();

    std::deque<Paragraph> _paragraphs;
    // Texts of removed paragraphs, freed a few at a time: freeing memory that other
    // threads allocated takes a while, and so does freeing many at once.
    std::vector<QString> _retired;
    QBasicTimer _releaseTimer;
    std::int64_t _firstSeq = 0;
    Position _anchor;
    Position _cursor;
    // Laid-out paragraphs by sequence number: those on screen and the last ones.
    mutable std::unordered_map<std::int64_t, std::unique_ptr<QTextLayout>> _layouts;
    int _layoutWidth = -1;
    // Paragraphs at the end that fit the view together.
    int _tailFitting = 1;
    bool _selecting = false;
    QPoint _dragPoint;
    QBasicTimer _dragScrollTimer;
    QElapsedTimer _sinceDoubleClick;
};

}  // namespace Varendal::Rfid::UI
