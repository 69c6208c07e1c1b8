/*
 * Feeds a reader's events into a TagTableModel and shows it in a table through a sorting proxy,
 * with copying and CSV export. Attach() subscribes to the reader, whose inventory starts clear the
 * model and whose reads are added to it. The model's batches come back as two signals: inserted
 * rows may widen the code column, and SummaryChanged rewrites the summary line. Copy and export go
 * through ShownRows(), which turns proxy rows into model rows, so their output follows the order
 * on screen.
 */
#include "app/TagTableView.h"

#include <algorithm>
#include <vector>

#include <QAction>
#include <QClipboard>
#include <QDateTime>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QSaveFile>
#include <QSortFilterProxyModel>
#include <QStringList>
#include <QStyle>
#include <QStyleOptionHeader>
#include <QTableView>
#include <QVBoxLayout>

#include "app/Handlers.h"
#include "app/RecentFolder.h"
#include "app/TagTableModel.h"
#include "devices/TagData.h"
#include "platform/Errors.h"

namespace Varendal::Rfid::UI {

namespace {

// One CSV field: quoted when it holds the separator, a quote or a line break; quotes doubled.
QString CsvField(const QString& text, QChar separator) {
    if (!text.contains(separator) && !text.contains(QLatin1Char('"')) &&
        !text.contains(QLatin1Char('\r')) && !text.contains(QLatin1Char('\n'))) {
        return text;
    }
    QString quoted = text;
    // The inner quotes are doubled before the outer pair is added, so a"b becomes "a""b".
    quoted.replace(QStringLiteral("\""), QStringLiteral("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

// A text cell a spreadsheet would take for a formula is written after a single quote.
QString CsvTextField(const QString& text, QChar separator) {
    static const QString formulaStarts = QStringLiteral("=+-@");
    if (!text.isEmpty() && formulaStarts.contains(text.front())) {
        // The single quote goes on before CsvField() runs and so lands inside any double quotes:
        // with a semicolon separator, =A;1 becomes "'=A;1".
        return CsvField(QLatin1Char('\'') + text, separator);
    }
    return CsvField(text, separator);
}

// Both filters match *.csv, so their text is what tells them apart: the export compares the
// selected filter with these strings to choose the separator.
const QString CommaFilter = QStringLiteral("CSV, séparateur virgule (*.csv)");
const QString SemicolonFilter = QStringLiteral("CSV, séparateur point-virgule (*.csv)");

}  // namespace

// Members are initialised in their order of declaration, and _copyTagsAction takes _tagTableView
// as its parent, so the table has to be declared before the action.
TagTableView::TagTableView(QWidget* parent)
    : QWidget(parent),
      _model(new TagTableModel(this)),
      _sortedModel(new QSortFilterProxyModel(this)),
      _tagSummaryTextBlock(new QLabel(this)),
      _tagTableView(new QTableView(this)),
      _exportTagsButton(new QPushButton(QStringLiteral("Exporter les tags..."), this)),
      _copyTagsAction(new QAction(QStringLiteral("Copier"), _tagTableView)) {
    _tagSummaryTextBlock->setObjectName(QStringLiteral("_tagSummaryTextBlock"));
    _tagSummaryTextBlock->setTextFormat(Qt::PlainText);
    _tagTableView->setObjectName(QStringLiteral("_tagTableView"));
    _exportTagsButton->setObjectName(QStringLiteral("_exportTagsButton"));
    _copyTagsAction->setObjectName(QStringLiteral("_copyTagsAction"));

    _sortedModel->setSourceModel(_model);
    // Without this role the proxy would sort on the displayed text, where times have lost their
    // date.
    _sortedModel->setSortRole(TagTableModel::SortRole);
    _tagTableView->setModel(_sortedModel);
    _tagTableView->setSortingEnabled(true);
    _tagTableView->sortByColumn(TagTableModel::FirstSeenColumn, Qt::AscendingOrder);
    _tagTableView->setSelectionBehavior(QAbstractItemView::SelectRows);
    _tagTableView->setSelectionMode(QAbstractItemView::ExtendedSelection);
    _tagTableView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _tagTableView->setAlternatingRowColors(true);
    _tagTableView->setWordWrap(false);
    _tagTableView->verticalHeader()->hide();
    // A fixed height spares the view from measuring rows as they arrive.
    _tagTableView->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    _tagTableView->verticalHeader()->setDefaultSectionSize(_tagTableView->fontMetrics().height() +
                                                           4);
    _tagTableView->horizontalHeader()->setStretchLastSection(true);
    FitColumns();
    // Connected to the model and not to the proxy, so first and last are model rows, which is how
    // FitCodeColumn() reads them. The signal comes once the rows are in place.
    connect(
        _model, &QAbstractItemModel::rowsInserted, this,
        [this](const QModelIndex& /*parent*/, int first, int last) { FitCodeColumn(first, last); });
    _copyTagsAction->setShortcut(QKeySequence::Copy);
    // The shortcut acts while the focus is in the table or one of its children, so Ctrl+C
    // elsewhere in the window is not taken over.
    _copyTagsAction->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    _tagTableView->addAction(_copyTagsAction);
    // The table's own Ctrl+C copies one cell; the whole selected rows are wanted.
    _tagTableView->installEventFilter(this);
    // The context menu is built from the actions added to the table, here the copy action.
    _tagTableView->setContextMenuPolicy(Qt::ActionsContextMenu);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* top = new QHBoxLayout;
    top->addWidget(_tagSummaryTextBlock, 1);
    top->addWidget(_exportTagsButton);
    layout->addLayout(top);
    layout->addWidget(_tagTableView, 1);

    connect(_model, &TagTableModel::SummaryChanged, this, &TagTableView::UpdateSummary);
    connect(_exportTagsButton, &QPushButton::clicked, this,
            [this] { RunHandler([this] { _exportTagsButton_Click(); }); });
    connect(_copyTagsAction, &QAction::triggered, this,
            [this] { RunHandler([this] { _copyTagsAction_Triggered(); }); });
    UpdateSummary();
}

TagTableView::~TagTableView() {
    // The subscribed handlers capture this view, so they must be gone before it is. The reader
    // therefore has to be alive here unless Detach() was called earlier.
    Detach();
}

void TagTableView::Attach(Devices::RfidReader& reader) {
    // Attaching twice without this would leave the old handlers in place, and a read from the same
    // reader would be counted twice.
    Detach();
    _reader = &reader;
    _startedInventoryToken = reader.StartedInventory().Subscribe(
        [this](Devices::RfidReader& /*sender*/, const Platform::EventArgs& /*e*/) {
            // Clearing at the start of an inventory, not at its end, leaves the last results on
            // view to be copied or exported.
            _model->Clear();
        });
    _tagReadToken = reader.TagRead().Subscribe(
        [this](Devices::RfidReader& /*sender*/, const Devices::TagReadEventArgs& e) {
            // Reads that carry an error code are left out of the rows, the totals and the rate.
            // The time recorded is this computer's clock when the event is handled.
            if (e.TagData().ErrorCode() == 0) {
                _model->AddRead(e.TagData().TagCode(), QDateTime::currentMSecsSinceEpoch());
            }
        });
}

void TagTableView::Detach() {
    // A null _reader means that nothing is subscribed, and the tokens have a meaning only while it
    // is set. This makes repeated calls harmless.
    if (_reader == nullptr) {
        return;
    }
    _reader->StartedInventory().Unsubscribe(_startedInventoryToken);
    _reader->TagRead().Unsubscribe(_tagReadToken);
    _reader = nullptr;
}

bool TagTableView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _tagTableView && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->matches(QKeySequence::Copy)) {
        _copyTagsAction->trigger();
        // Returning true keeps the key press from the table, whose own copy would otherwise
        // replace the clipboard text just set.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void TagTableView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::StyleChange || event->type() == QEvent::FontChange) {
        // The widths derive from font and style metrics, so they are worked out again. This also
        // replaces widths the user has dragged.
        FitColumns();
    }
}

int TagTableView::HeaderWidth(int column) const {
    QHeaderView* header = _tagTableView->horizontalHeader();
    QStyle* style = header->style();
    // A highlighted section (a row is selected) draws its title in bold.
    QFont bold = header->font();
    bold.setBold(true);
    QStyleOptionHeader option;
    option.initFrom(header);
    option.state |= QStyle::State_Horizontal | QStyle::State_On;
    option.orientation = Qt::Horizontal;
    option.section = column;
    option.text = _model->headerData(column, Qt::Horizontal).toString();
    // The indicator is assumed for whichever column is measured, so sorting by another column
    // later does not cut its title short.
    option.sortIndicator = QStyleOptionHeader::SortDown;
    option.fontMetrics = QFontMetrics(bold);
    // The style draws the title beside the indicator in what is left of the section once its
    // margins and a share of the header's height are taken: make that at least the title.
    // (The style's own size hint keeps a wider gap than that; the table is narrow enough.)
    const int margin = style->pixelMetric(QStyle::PM_HeaderMargin, &option, header);
    const QSize hint = style->sizeFromContents(QStyle::CT_HeaderSection, &option, QSize(), header);
    const int height = std::max(header->sizeHint().height(), hint.height());
    const int titleWidth = option.fontMetrics.horizontalAdvance(option.text);
    // A title 60 pixels wide with a margin of 4 and a height of 25 gives 60 + 16 + 13 + 2 = 91;
    // adding 1 before halving rounds an odd height up.
    return titleWidth + 4 * margin + (height + 1) / 2 + 2;
}

void TagTableView::FitColumns() {
    // Widths that fit the widest value and the title with its sort indicator, the code's
    // growing with the codes seen: fitting the contents again at every batch would measure
    // every cell's text several times a second.
    QHeaderView* header = _tagTableView->horizontalHeader();
    const QFontMetrics metrics = _tagTableView->fontMetrics();
    const int cellPadding = 2 * _tagTableView->style()->pixelMetric(QStyle::PM_HeaderMargin) + 12;
    // Sample texts measured in place of real cells. Six digits leave room for counts up to 999999
    // in a font whose digits share one width.
    const std::pair<int, QString> widest[] = {
        {TagTableModel::CodeColumn, QStringLiteral("E2801160600000000000")},
        {TagTableModel::ReadsColumn, QStringLiteral("000000")},
        {TagTableModel::FirstSeenColumn, QStringLiteral("00:00:00.000")},
        {TagTableModel::LastSeenColumn, QStringLiteral("00:00:00.000")}};
    for (const auto& [column, text] : widest) {
        header->resizeSection(
            column, std::max(metrics.horizontalAdvance(text) + cellPadding, HeaderWidth(column)));
    }
    if (!_model->Rows().empty()) {
        // The loop has just set the code column back to its sample width, so the codes already
        // shown are measured again in case one is longer.
        FitCodeColumn(0, static_cast<int>(_model->Rows().size()) - 1);
    }
}

void TagTableView::FitCodeColumn(int first, int last) {
    QHeaderView* header = _tagTableView->horizontalHeader();
    const QFontMetrics metrics = _tagTableView->fontMetrics();
    // Starting from the present width means the column can grow here but not shrink. At 150
    // pixels, a code 160 wide takes it to 172, while one 130 wide leaves it alone.
    int width = header->sectionSize(TagTableModel::CodeColumn);
    for (int row = first; row <= last; ++row) {
        const QString& code = _model->Rows()[static_cast<std::size_t>(row)].Code;
        width = std::max(width, metrics.horizontalAdvance(code) + 12);
    }
    if (width != header->sectionSize(TagTableModel::CodeColumn)) {
        header->resizeSection(TagTableModel::CodeColumn, width);
    }
}

void TagTableView::UpdateSummary() {
    // Not a plain query: the call also discards the read times that are more than a second old
    // from the model.
    const std::size_t rate = _model->ReadsInLastSecond(QDateTime::currentMSecsSinceEpoch());
    _tagSummaryTextBlock->setText(QStringLiteral("Tags distincts : %1   Lectures : %2   "
                                                 "Débit : %3 lectures/s")
                                      .arg(_model->Rows().size())
                                      .arg(_model->TotalReads())
                                      .arg(rate));
}

std::vector<int> TagTableView::ShownRows(bool selectedOnly) const {
    std::vector<int> rows;
    if (selectedOnly) {
        for (const QModelIndex& index : _tagTableView->selectionModel()->selectedRows()) {
            rows.push_back(index.row());
        }
        // The selection model does not promise screen order, so the proxy rows are sorted first.
        // This has to come before the mapping below: sorting model rows would give the order of
        // first appearance instead.
        std::sort(rows.begin(), rows.end());
    } else {
        for (int row = 0; row < _sortedModel->rowCount(); ++row) {
            rows.push_back(row);
        }
    }
    for (int& row : rows) {
        // Each entry changes here from a proxy row to a model row, the index that Rows() takes.
        // Proxy rows 2 and 5 may become model rows 7 and 0, and they stay in that order.
        row = _sortedModel->mapToSource(_sortedModel->index(row, 0)).row();
    }
    return rows;
}

QString TagTableView::RowsAsText(bool selectedOnly) const {
    QString text;
    for (int row : ShownRows(selectedOnly)) {
        const TagTableModel::Row& tag = _model->Rows()[static_cast<std::size_t>(row)];
        // Tabs and line ends let the text paste into spreadsheet cells. The times have no date
        // here, unlike in the CSV export, and there is no title line.
        text += tag.Code + QLatin1Char('\t') + QString::number(tag.Reads) + QLatin1Char('\t') +
                TagTableModel::DisplayTime(tag.FirstSeen) + QLatin1Char('\t') +
                TagTableModel::DisplayTime(tag.LastSeen) + QLatin1Char('\n');
    }
    return text;
}

QChar TagTableView::LocaleSeparator(const QLocale& locale) {
    // Where 1.5 is written "1,5" the comma is already the decimal mark, so the fields are
    // separated by semicolons.
    return locale.decimalPoint() == QStringLiteral(",") ? QLatin1Char(';') : QLatin1Char(',');
}

QByteArray TagTableView::RowsAsCsv(QChar separator) const {
    QString csv;
    for (int column = 0; column < TagTableModel::ColumnCount; ++column) {
        csv += (column == 0 ? QString() : QString(separator)) +
               CsvTextField(_model->headerData(column, Qt::Horizontal).toString(), separator);
    }
    csv += QStringLiteral("\r\n");
    for (int row : ShownRows(false)) {
        const TagTableModel::Row& tag = _model->Rows()[static_cast<std::size_t>(row)];
        // Only the code needs quoting. The count and the times consist of digits, spaces, hyphens,
        // colons and points, so they can go in bare as long as the separator is none of these; a
        // comma or a semicolon qualifies.
        csv += CsvTextField(tag.Code, separator) + separator + QString::number(tag.Reads) +
               separator + TagTableModel::SpreadsheetTime(tag.FirstSeen) + separator +
               TagTableModel::SpreadsheetTime(tag.LastSeen) + QStringLiteral("\r\n");
    }
    // The byte-order mark tells a spreadsheet the file is UTF-8.
    return QByteArrayLiteral("\xEF\xBB\xBF") + csv.toUtf8();
}

void TagTableView::ExportCsv(const QString& path, QChar separator) {
    // Brings in the reads still waiting for their batch, so the file does not lag behind the
    // reader by up to one interval.
    _model->Flush();
    const QByteArray csv = RowsAsCsv(separator);
    // QSaveFile writes to a temporary file that commit() puts in place of the target, so a failed
    // export leaves an existing file as it was.
    QSaveFile file(path);
    // The steps run in order and stop at the first failure; a write shorter than the data counts
    // as one, so a truncated file is not committed.
    if (!file.open(QIODevice::WriteOnly) || file.write(csv) != csv.size() || !file.commit()) {
        // The reason is taken before the writing is cancelled, so that the message describes the
        // step that failed.
        const QString reason = file.errorString();
        file.cancelWriting();
        throw Platform::InvalidOperationError(
            QStringLiteral("Impossible d'enregistrer les tags dans « %1 » : %2.")
                .arg(path, reason)
                .toStdString());
    }
}

void TagTableView::_exportTagsButton_Click() {
    const QString fileName =
        QStringLiteral("tags-%1.csv")
            .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")));
    const bool semicolonFirst = LocaleSeparator() == QLatin1Char(';');
    // The locale's usual separator comes first and is preselected; the other one stays available
    // for files meant for another locale.
    const QStringList filters{semicolonFirst ? SemicolonFilter : CommaFilter,
                              semicolonFirst ? CommaFilter : SemicolonFilter,
                              QStringLiteral("Tous les fichiers (*)")};
    auto* dialog =
        new QFileDialog(this, QStringLiteral("Exporter les tags"), RecentFolder::Folder());
    dialog->selectFile(fileName);
    dialog->setNameFilters(filters);
    dialog->selectNameFilter(filters.front());
    dialog->setObjectName(QStringLiteral("_exportTagsFileDialog"));
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setDefaultSuffix(QStringLiteral("csv"));
    // The dialog outlives this method, so it is on the heap and deletes itself when closed.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QFileDialog::fileSelected, this, [this, dialog](const QString& path) {
        // "All files" keeps the locale's separator.
        const QString filter = dialog->selectedNameFilter();
        const QChar separator = filter == CommaFilter       ? QLatin1Char(',')
                                : filter == SemicolonFilter ? QLatin1Char(';')
                                                            : LocaleSeparator();
        RunHandler([this, &path, separator] {
            // Remembered before the export, so the next dialog opens in this folder even if
            // ExportCsv() throws.
            RecentFolder::Remember(path);
            ExportCsv(path, separator);
        });
    });
    // open() returns at once and reads go on arriving, so the file holds the rows as they are when
    // the name is accepted, not when the button was pressed.
    dialog->open();
}

void TagTableView::_copyTagsAction_Triggered() {
    const QString text = RowsAsText(true);
    // With no row selected the clipboard keeps what it held.
    if (!text.isEmpty()) {
        QGuiApplication::clipboard()->setText(text);
    }
}

}  // namespace Varendal::Rfid::UI
