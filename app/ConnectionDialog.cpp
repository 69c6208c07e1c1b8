/*
 * Runs connection attempts from a modal form, one at a time. The primary button starts a detached
 * coroutine that reads the inputs, awaits the reader and then resumes on the dialog's own members.
 * While it waits, _connecting makes done() refuse to close the dialog. Success stores the port
 * name in the user's settings, where the next dialog's constructor reads it.
 */
#include "app/ConnectionDialog.h"

#include <exception>
#include <string>
#include <utility>

#include <QLineEdit>
#include <QSettings>

#include "app/EnumChoices.h"
#include "app/Handlers.h"
#include "ui_ConnectionDialog.h"

namespace Varendal::Rfid::UI {

namespace {

const QString LastPortKey = QStringLiteral("ConnectionDialog/LastPort");

// The user's settings of the application.
class Settings final : public QSettings {
  public:
    Settings() : QSettings(QStringLiteral("Varendal"), QStringLiteral("Tagprobe")) {}
};

}  // namespace

ConnectionDialog::ConnectionDialog(Devices::RfidReader& rfidReader, QWidget* parent)
    : ConnectionDialog(rfidReader, PortDiscovery{}, parent) {}

ConnectionDialog::ConnectionDialog(Devices::RfidReader& rfidReader, PortDiscovery discovery,
                                   QWidget* parent)
    : ModalDialog(parent), _rfidReader(rfidReader), _ui(std::make_unique<Ui::ConnectionDialog>()) {
    _ui->setupUi(this);
    connect(_ui->_primaryButton, &QPushButton::clicked, this,
            [this] { StartHandler(ContentDialog_PrimaryButtonClick()); });
    connect(_ui->_closeButton, &QPushButton::clicked, this, &QDialog::reject);
    AddReaderTypes(_ui->_readerTypeComboBox);
    _ui->_readerTypeComboBox->setCurrentIndex(0);
    PortComboBox* port = _ui->_portNameComboBox;
    port->lineEdit()->setObjectName(QStringLiteral("_portNameTextBox"));
    port->lineEdit()->setPlaceholderText(QStringLiteral("/dev/ttyUSB0"));
    port->SetDiscovery(std::move(discovery));
    port->SetLastPort(Settings().value(LastPortKey).toString());
    PortNameEdit()->setFocus(Qt::OtherFocusReason);
}

// Defined here because the header only forward-declares Ui::ConnectionDialog, and unique_ptr needs
// the complete type to delete it.
ConnectionDialog::~ConnectionDialog() = default;

QLineEdit* ConnectionDialog::PortNameEdit() const {
    return _ui->_portNameComboBox->lineEdit();
}

QWidget* ConnectionDialog::PortNameBox() const {
    return _ui->_portNameComboBox;
}

void ConnectionDialog::done(int result) {
    // accept(), reject(), Escape and the window's close all end up here, so this one check covers
    // them.
    if (_connecting) {
        return;  // the attempt ends by itself, bounded by the request time-out
    }
    ModalDialog::done(result);
}

Platform::Task<> ConnectionDialog::ContentDialog_PrimaryButtonClick() {
    OperationScope operation = BeginOperation();
    Devices::RfidReaderType readerType = SelectedReaderType(_ui->_readerTypeComboBox);
    const QString portText = PortNameEdit()->text();
    std::string portName = portText.toStdString();
    _connecting = true;
    SetInputsEnabled(false);
    // Kept beyond the catch block so that both outcomes pass through the same clean-up before they
    // part.
    std::exception_ptr failure;
    try {
        co_await _rfidReader.ConnectAsync(readerType, portName);
    } catch (...) {
        failure = std::current_exception();
    }
    // Must come before accept(): with the flag still set, done() would return early and the dialog
    // would stay open.
    _connecting = false;
    // Also precedes the focus change below, since a disabled widget cannot take the keyboard
    // focus.
    SetInputsEnabled(true);
    if (failure) {
        // The operator corrects the port name next: typing replaces it.
        PortNameEdit()->setFocus(Qt::OtherFocusReason);
        PortNameEdit()->selectAll();
        // Leaves the coroutine here, so a failed port name is neither published nor saved.
        std::rethrow_exception(failure);
    }
    _connectedPortName = portText;
    Settings().setValue(LastPortKey, portText);
    accept();
}

void ConnectionDialog::SetInputsEnabled(bool enabled) {
    _ui->_readerTypeComboBox->setEnabled(enabled);
    _ui->_portNameComboBox->setEnabled(enabled);
    _ui->_primaryButton->setEnabled(enabled);
    _ui->_closeButton->setEnabled(enabled);
}

}  // namespace Varendal::Rfid::UI
