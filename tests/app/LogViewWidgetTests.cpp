// The log's view as the operator uses it: selecting with the mouse and the
// keyboard, copying, the context menu, wrapped paragraphs, and older
// paragraphs giving way while the operator reads.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFontMetrics>
#include <QMenu>
#include <QScrollBar>
#include <QTest>

#include "AppTestSupport.h"
#include "app/LogView.h"

namespace Varendal::Rfid::Testing {
namespace {

using UI::LogView;

// Gives each test its own visible view of fixed size and font, and helpers that turn paragraphs
// into mouse positions. Input goes to the viewport for the mouse and to the view for the keyboard.
class LogViewWidgetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        _view = std::make_unique<LogView>();
        // The positions and the wrapping the tests expect depend on font and width. The view is
        // kept small, so that a few dozen lines already need scrolling.
        _view->setFont(QFont(QStringLiteral("DejaVu Sans Mono"), 9));
        _view->resize(360, 160);
        _view->show();
        // PointIn() works from where paragraphs are on screen, so the window has to be shown
        // before a test asks for positions.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(_view.get()));
        // The clipboard belongs to the whole application. Text left by an earlier test could make
        // a copy that did nothing look successful.
        QApplication::clipboard()->clear();
    }

    void Append(const std::vector<QString>& texts) {
        std::vector<LogView::Paragraph> paragraphs;
        for (const QString& text : texts) {
            paragraphs.push_back({text, 0xFF00008B, 0});
        }
        _view->Append(std::move(paragraphs));
    }

    // Starting from 0 in an empty view, a line's number is also its paragraph index, which the
    // scrolling test relies on.
    void AppendNumbered(int first, int count) {
        std::vector<QString> texts;
        for (int i = first; i < first + count; ++i) {
            texts.push_back(QString::fromStdString("line " + std::to_string(i)));
        }
        Append(texts);
    }

    QWidget* Viewport() const { return _view->viewport(); }

    // A point on the first line of a paragraph, `characters` characters into it.
    QPoint PointIn(int paragraph, const QString& characters) const {
        // The width of `characters` gives the distance from the left edge, so PointIn(0, "alpha ")
        // lies right before the "o" of "one". Half a line height down keeps the point within the
        // first line of a paragraph that has several.
        QRect rect = _view->ParagraphRect(paragraph);
        // The paragraph has to be scrolled into view first. EXPECT is used because ASSERT cannot
        // leave a function that returns a value.
        EXPECT_FALSE(rect.isEmpty()) << "paragraph " << paragraph << " not shown";
        QFontMetrics metrics(_view->font());
        return {rect.left() + metrics.horizontalAdvance(characters),
                rect.top() + metrics.height() / 2};
    }

    QString TopParagraph() const {
        // A point slightly inside the top left corner. A negative index means there is no
        // paragraph there, which gives an empty string.
        int top = _view->ParagraphIndexAt(QPoint(5, 6));
        return top < 0 ? QString() : _view->ParagraphAt(top).Text;
    }

    static QString Clipboard() { return QApplication::clipboard()->text(); }

    std::unique_ptr<LogView> _view;
};

// Starts a new line without starting a new paragraph. In selected and copied text it becomes a
// plain line feed.
const QString Separator(QChar::LineSeparator);

// The steps build on one another: the Shift+click reuses the anchor of the drag, and the last
// check looks for what the first copy left.
TEST_F(LogViewWidgetTest, TheMouseSelectsAcrossParagraphsAndCtrlCCopiesOneLinePerLine) {
    Append({Q("alpha one"), Q("beta") + Separator + Q("two"), Q("gamma")});
    // The line separator breaks its paragraph in two lines.
    EXPECT_EQ(_view->ParagraphRect(1).height(), 2 * _view->ParagraphRect(0).height());

    // A drag from the start of the first paragraph into the third.
    QTest::mousePress(Viewport(), Qt::LeftButton, {}, PointIn(0, {}));
    QTest::mouseMove(Viewport(), PointIn(1, Q("be")));
    QTest::mouseMove(Viewport(), PointIn(2, Q("ga")));
    QTest::mouseRelease(Viewport(), Qt::LeftButton, {}, PointIn(2, Q("ga")));
    EXPECT_EQ(_view->SelectedText(), Q("alpha one\nbeta\ntwo\nga"));
    QTest::keyClick(_view.get(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(Clipboard(), Q("alpha one\nbeta\ntwo\nga"));

    // Shift+click extends the selection from where it started.
    QTest::mouseClick(Viewport(), Qt::LeftButton, Qt::ShiftModifier, PointIn(0, Q("alpha ")));
    // The anchor is still the start of the first paragraph, so the end moves back from "ga" to
    // just after "alpha ".
    EXPECT_EQ(_view->SelectedText(), Q("alpha "));

    // A double-click takes a word, a third click the whole paragraph.
    QTest::mouseDClick(Viewport(), Qt::LeftButton, {}, PointIn(0, Q("alpha o")));
    EXPECT_EQ(_view->SelectedText(), Q("one"));
    // Counts as the third click because it follows the double-click at once and in the same place.
    QTest::mouseClick(Viewport(), Qt::LeftButton, {}, PointIn(0, Q("alpha o")));
    EXPECT_EQ(_view->SelectedText(), Q("alpha one"));

    // A plain click selects nothing, and copying then leaves the clipboard alone.
    QTest::qWait(QApplication::doubleClickInterval() + 50);
    QTest::mouseClick(Viewport(), Qt::LeftButton, {}, PointIn(2, Q("g")));
    EXPECT_FALSE(_view->HasSelection());
    QTest::keyClick(_view.get(), Qt::Key_C, Qt::ControlModifier);
    // The clipboard still holds the drag's text: the selections made since then were not copied.
    EXPECT_EQ(Clipboard(), Q("alpha one\nbeta\ntwo\nga"));
}

TEST_F(LogViewWidgetTest, TheKeyboardSelectsFromTheCaretAndCtrlASelectsEverything) {
    Append({Q("alpha one"), Q("beta") + Separator + Q("two"), Q("gamma")});
    _view->setFocus();

    // The keys are pressed in order and the selection is checked after the last one. Each case
    // begins with Ctrl+Home, Ctrl+End or Ctrl+A, so it does not depend on where the case before
    // left the caret.
    struct Case {
        std::vector<std::pair<Qt::Key, Qt::KeyboardModifiers>> Keys;
        QString Selected;
    };
    const Qt::KeyboardModifiers shift = Qt::ShiftModifier;
    const Qt::KeyboardModifiers ctrlShift = Qt::ControlModifier | Qt::ShiftModifier;
    // Up, Down and End are expected to move by paragraph, not by line. From the end of "gamma",
    // column 5, Shift+Up lands on column 5 of the middle paragraph, just past "beta" and its
    // separator, which selects "two" and "gamma".
    const std::vector<Case> cases = {
        {{{Qt::Key_Home, Qt::ControlModifier}, {Qt::Key_Right, shift}, {Qt::Key_Right, shift}},
         Q("al")},
        {{{Qt::Key_Home, Qt::ControlModifier},
          {Qt::Key_Down, shift},
          {Qt::Key_Down, shift},
          {Qt::Key_End, shift}},
         Q("alpha one\nbeta\ntwo\ngamma")},
        {{{Qt::Key_End, Qt::ControlModifier}, {Qt::Key_Left, shift}, {Qt::Key_Left, shift}},
         Q("ma")},
        {{{Qt::Key_End, Qt::ControlModifier}, {Qt::Key_Up, shift}}, Q("two\ngamma")},
        {{{Qt::Key_End, Qt::ControlModifier}, {Qt::Key_Home, ctrlShift}},
         Q("alpha one\nbeta\ntwo\ngamma")},
        {{{Qt::Key_Home, Qt::ControlModifier}, {Qt::Key_Down, {}}, {Qt::Key_End, shift}},
         Q("beta\ntwo")},
        {{{Qt::Key_Home, Qt::ControlModifier}, {Qt::Key_Right, {}}}, QString()},
        {{{Qt::Key_A, Qt::ControlModifier}}, Q("alpha one\nbeta\ntwo\ngamma")},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        for (const auto& [key, modifiers] : cases[i].Keys) {
            QTest::keyClick(_view.get(), key, modifiers);
        }
        EXPECT_EQ(_view->SelectedText(), cases[i].Selected);
    }
    // The last case leaves everything selected, so the copy has to equal the whole text.
    QTest::keyClick(_view.get(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(Clipboard(), _view->PlainText());
}

TEST_F(LogViewWidgetTest, TheContextMenuCopiesAndSelectsAll) {
    // The caller owns the menu. Its actions are checked as they were when it was made, so the test
    // asks for a new menu after each change.
    std::unique_ptr<QMenu> empty(_view->CreateContextMenu());
    ASSERT_EQ(empty->actions().size(), 2);
    EXPECT_EQ(empty->actions()[0]->text(), Q("Copier"));
    EXPECT_EQ(empty->actions()[1]->text(), Q("Tout sélectionner"));
    EXPECT_FALSE(empty->actions()[0]->isEnabled());
    EXPECT_FALSE(empty->actions()[1]->isEnabled()) << "nothing to select";

    Append({Q("Inventaire démarré."), Q("    Tag lu : E2801160.")});
    std::unique_ptr<QMenu> menu(_view->CreateContextMenu());
    EXPECT_FALSE(menu->actions()[0]->isEnabled()) << "nothing selected";
    // With text present, selecting all works even though copying is still disabled.
    menu->actions()[1]->trigger();
    EXPECT_EQ(_view->SelectedText(), Q("Inventaire démarré.\n    Tag lu : E2801160."));
    std::unique_ptr<QMenu> selected(_view->CreateContextMenu());
    ASSERT_TRUE(selected->actions()[0]->isEnabled());
    selected->actions()[0]->trigger();
    EXPECT_EQ(Clipboard(), Q("Inventaire démarré.\n    Tag lu : E2801160."));
}

TEST_F(LogViewWidgetTest, ALongParagraphWrapsAndTheEndShowsTheLastParagraphWhole) {
    // More lines than the view can show, so the long paragraph lands at the end of a log that
    // scrolls.
    AppendNumbered(0, 40);
    QString longText;
    // Ten words of six characters and twenty of seven, spaces included, make 200 characters, far
    // more than one line of the view holds.
    for (int i = 0; i < 30; ++i) {
        longText += QString::fromStdString("word" + std::to_string(i) + " ");
    }
    Append({longText});
    QScrollBar* bar = _view->verticalScrollBar();
    bar->setValue(bar->maximum());
    const int last = _view->ParagraphCount() - 1;
    QRect rect = _view->ParagraphRect(last);
    ASSERT_FALSE(rect.isEmpty());
    EXPECT_GE(rect.height(), 3 * QFontMetrics(_view->font()).lineSpacing()) << "not wrapped";
    EXPECT_LE(rect.bottom(), Viewport()->height());
    EXPECT_GE(rect.top(), 0);
    // The whole paragraph is one line of the copied text.
    _view->SelectAll();
    EXPECT_TRUE(_view->SelectedText().endsWith(u'\n' + longText));

    // Narrower, it wraps more and the end is still shown whole.
    _view->resize(200, 160);
    // Lets pending events run, so that the new width has taken effect before positions are read.
    QTest::qWait(0);
    // The view was at the end before the resize and has to stay there, although more wrapping can
    // move the maximum.
    EXPECT_EQ(bar->value(), bar->maximum());
    QRect narrower = _view->ParagraphRect(last);
    EXPECT_GT(narrower.height(), rect.height());
    EXPECT_LE(narrower.bottom(), Viewport()->height());
}

TEST_F(LogViewWidgetTest, OlderParagraphsGoWhileTheLinesOnScreenAndTheSelectionStay) {
    AppendNumbered(0, 100);
    // No line here wraps, so the scroll value equals the index of the top paragraph.
    _view->verticalScrollBar()->setValue(50);
    ASSERT_EQ(TopParagraph(), Q("line 50"));
    // The operator selects from line 10 into line 52, then the oldest lines go.
    _view->setFocus();
    QTest::keyClick(_view.get(), Qt::Key_Home, Qt::ControlModifier);
    for (int i = 0; i < 10; ++i) {
        QTest::keyClick(_view.get(), Qt::Key_Down);
    }
    _view->verticalScrollBar()->setValue(50);
    QTest::mouseClick(Viewport(), Qt::LeftButton, Qt::ShiftModifier, PointIn(52, Q("line")));
    ASSERT_TRUE(_view->SelectedText().startsWith(Q("line 10\nline 11\n")));

    _view->ReplaceFirst(21, {Q("… 21 lignes plus anciennes retirées du journal."), 0xFF808080, 0});
    EXPECT_EQ(_view->ParagraphCount(), 80);
    EXPECT_EQ(_view->ParagraphAt(0).Text, Q("… 21 lignes plus anciennes retirées du journal."));
    EXPECT_EQ(_view->ParagraphAt(1).Text, Q("line 21"));
    EXPECT_EQ(TopParagraph(), Q("line 50"));
    // What remains selected starts with the first line kept.
    QString selected = _view->SelectedText();
    EXPECT_TRUE(selected.startsWith(Q("line 21\n"))) << selected.toStdString();
    EXPECT_TRUE(selected.endsWith(Q("line 51\nline"))) << selected.toStdString();

    // The next removal replaces the marker too.
    _view->ReplaceFirst(11, {Q("… 31 lignes plus anciennes retirées du journal."), 0xFF808080, 0});
    EXPECT_EQ(_view->ParagraphCount(), 70);
    EXPECT_EQ(_view->ParagraphAt(1).Text, Q("line 31"));
    EXPECT_EQ(TopParagraph(), Q("line 50"));

    _view->Clear();
    EXPECT_EQ(_view->ParagraphCount(), 0);
    EXPECT_FALSE(_view->HasSelection());
    EXPECT_EQ(_view->verticalScrollBar()->maximum(), 0);
    // Appending after Clear() starts from an empty log, with neither the marker nor an old line in
    // front.
    AppendNumbered(0, 1);
    EXPECT_EQ(_view->PlainText(), Q("line 0"));
}

}  // namespace
}  // namespace Varendal::Rfid::Testing
