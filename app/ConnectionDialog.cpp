#include "app/ConnectionDialog.h"

#include <exception>
#include <string>

#include "app/EnumChoices.h"
#include "app/Handlers.h"
#include "ui_ConnectionDialog.h"

namespace Varendal::Rfid::UI {

ConnectionDialog::ConnectionDialog(Devices::RfidReader& rfidReader, QWidget* parent)
    : ModalDialog(parent), _rfidReader(rfidReader), _ui(std::make_unique<Ui::ConnectionDialog>()) {
    _ui->setupUi(this);
    connect(_ui->_primaryButton, &QPushButton::clicked, this,
            [this] { StartHandler(ContentDialog_PrimaryButtonClick()); });
    connect(_ui->_closeButton, &QPushButton::clicked, this, &QDialog::reject);
    AddReaderTypes(_ui->_readerTypeComboBox);
    _ui->_readerTypeComboBox->setCurrentIndex(0);
}

ConnectionDialog::~ConnectionDialog() = default;

Platform::Task<> ConnectionDialog::ContentDialog_PrimaryButtonClick() {
    OperationScope operation = BeginOperation();
    Devices::RfidReaderType readerType = SelectedReaderType(_ui->_readerTypeComboBox);
    std::string portName = _ui->_portNameTextBox->text().toStdString();
    SetInputsEnabled(false);
    std::exception_ptr failure;
    try {
        co_await _rfidReader.ConnectAsync(readerType, portName);
        accept();
    } catch (...) {
        failure = std::current_exception();
    }
    SetInputsEnabled(true);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void ConnectionDialog::SetInputsEnabled(bool enabled) {
    _ui->_readerTypeComboBox->setEnabled(enabled);
    _ui->_portNameTextBox->setEnabled(enabled);
    _ui->_primaryButton->setEnabled(enabled);
}

}  // namespace Varendal::Rfid::UI
