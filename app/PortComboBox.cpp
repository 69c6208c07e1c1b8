#include "app/PortComboBox.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <QAbstractItemView>
#include <QAbstractListModel>
#include <QLineEdit>
#include <QScreen>
#include <QStyle>

#include "platform/SerialPortInfo.h"

namespace Varendal::Rfid::UI {

namespace {

QString ToQString(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString HexId(std::uint16_t id) {
    return QStringLiteral("%1").arg(id, 4, 16, QLatin1Char('0'));
}

}  // namespace

// The entries of the list: the path is the edit role (what choosing an entry puts in the
// editable box), the description the display role (what the open list shows).
class PortListModel final : public QAbstractListModel {
  public:
    struct Entry {
        QString Path;
        QString Description;
        QString Details;
    };

    using QAbstractListModel::QAbstractListModel;

    void SetEntries(std::vector<Entry> entries) {
        beginResetModel();
        _entries = std::move(entries);
        endResetModel();
    }

    int rowCount(const QModelIndex& parent) const override {
        return parent.isValid() ? 0 : static_cast<int>(_entries.size());
    }

    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.row() >= static_cast<int>(_entries.size())) {
            return {};
        }
        const Entry& entry = _entries[static_cast<std::size_t>(index.row())];
        switch (role) {
            case Qt::DisplayRole:
                return entry.Description;
            case Qt::EditRole:
                return entry.Path;
            case Qt::ToolTipRole:
                return entry.Details.isEmpty() ? QVariant() : QVariant(entry.Details);
            default:
                return {};
        }
    }

  private:
    std::vector<Entry> _entries;
};

namespace {

// The entry of a discovered port, offered under `path`.
PortListModel::Entry EntryOf(const Platform::SerialPortInfo& port, const QString& path) {
    PortListModel::Entry entry;
    entry.Path = path;
    QString identity = ToQString(port.Manufacturer);
    if (!port.Product.empty()) {
        identity +=
            (identity.isEmpty() ? QString() : QStringLiteral(" ")) + ToQString(port.Product);
    }
    if (!port.SerialNumber.empty()) {
        identity += (identity.isEmpty() ? QString() : QStringLiteral(" ")) +
                    QStringLiteral("(%1)").arg(ToQString(port.SerialNumber));
    }
    entry.Description =
        identity.isEmpty() ? entry.Path : entry.Path + QStringLiteral(" — ") + identity;
    QStringList details{QStringLiteral("Périphérique : %1").arg(ToQString(port.Path))};
    if (port.VendorId && port.ProductId) {
        details << QStringLiteral("USB %1:%2").arg(HexId(*port.VendorId), HexId(*port.ProductId));
    }
    entry.Details = details.join(QLatin1Char('\n'));
    return entry;
}

}  // namespace

PortComboBox::PortComboBox(QWidget* parent) : QComboBox(parent), _model(new PortListModel(this)) {
    setEditable(true);
    // The text is passed as typed: no completion from the list, no entries added by Enter.
    setCompleter(nullptr);
    setInsertPolicy(QComboBox::NoInsert);
    setModel(_model);
    setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    setMinimumContentsLength(24);
    setCurrentIndex(-1);
    setEditText(QString());
}

PortComboBox::~PortComboBox() = default;

void PortComboBox::SetDiscovery(PortDiscovery discovery) {
    _discovery = std::move(discovery);
}

void PortComboBox::SetLastPort(const QString& port) {
    _lastPort = port;
}

void PortComboBox::RefreshPorts() {
    std::vector<PortListModel::Entry> entries;
    std::vector<Platform::SerialPortInfo> ports;
    try {
        ports = Platform::SerialPortInfo::List(_discovery.SysRoot, _discovery.DevRoot);
    } catch (const std::exception&) {
        // Only memory can fail here; the box then offers what it has.
    }
    bool lastPortFound = false;
    for (const Platform::SerialPortInfo& port : ports) {
        const QString device = ToQString(port.Path);
        const QString stable = port.ByIdPath.empty() ? device : ToQString(port.ByIdPath);
        if (!_lastPort.isEmpty() && (_lastPort == stable || _lastPort == device)) {
            // The last port keeps the name it was connected under.
            entries.insert(entries.begin(), EntryOf(port, _lastPort));
            lastPortFound = true;
        } else {
            entries.push_back(EntryOf(port, stable));
        }
    }
    if (!_lastPort.isEmpty() && !lastPortFound) {
        entries.insert(entries.begin(), {_lastPort, _lastPort, QString()});
    }

    // Resetting the model moves the current entry, which would put its path in the text.
    QLineEdit* edit = lineEdit();
    const QString text = edit->text();
    const int cursor = edit->cursorPosition();
    const bool hadSelection = edit->hasSelectedText();
    const int selectionStart = edit->selectionStart();
    const auto selectionLength = static_cast<int>(edit->selectedText().size());
    _model->SetEntries(std::move(entries));
    setCurrentIndex(-1);
    if (edit->text() != text) {
        edit->setText(text);
    }
    if (hadSelection) {
        edit->setSelection(selectionStart, selectionLength);
    } else {
        edit->setCursorPosition(cursor);
    }
}

void PortComboBox::showPopup() {
    RefreshPorts();
    // The list is as wide as its longest entry (by-id names are long), within the screen.
    QAbstractItemView* list = view();
    int width = list->sizeHintForColumn(0) + 2 * list->frameWidth() +
                style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
    if (screen() != nullptr) {
        width = std::min(width, screen()->availableGeometry().width());
    }
    list->setMinimumWidth(width);
    QComboBox::showPopup();
}

}  // namespace Varendal::Rfid::UI
