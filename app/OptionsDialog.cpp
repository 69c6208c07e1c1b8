#include "app/OptionsDialog.h"

#include <exception>

#include "app/Handlers.h"
#include "platform/Errors.h"
#include "ui_OptionsDialog.h"

namespace Varendal::Rfid::UI {

OptionsDialog::OptionsDialog(Devices::RfidReader& rfidReader, QWidget* parent)
    : ModalDialog(parent),
      _ui(std::make_unique<Ui::OptionsDialog>()),
      _rfidReader(rfidReader),
      _connectionWatch(rfidReader,
                       [this](const std::string& reason) { _rfidReader_ConnectionLost(reason); }) {
    _ui->setupUi(this);
    connect(_ui->_primaryButton, &QPushButton::clicked, this, &QDialog::accept);
    connect(_ui->_closeButton, &QPushButton::clicked, this, &QDialog::reject);
    connect(this, &ModalDialog::Opened, this, [this] { StartHandler(OptionsControl_Opened()); });
    // Until its read has ended, a box shows nothing the reader said.
    _ui->_isScanButtonEnabledCheckBox->setEnabled(false);
    _ui->_isContinuousModeCheckBox->setEnabled(false);
}

OptionsDialog::~OptionsDialog() = default;

void OptionsDialog::done(int result) {
    if (_closingDeferred) {
        // The confirmed writes are running: the dialog stays until they end.
        return;
    }
    if (result != QDialog::Accepted) {
        Finish(result);
        return;
    }
    if (_connectionWatch.Lost()) {
        return;  // nothing can be written any more; the dialog can only be closed
    }
    StartHandler(OptionsControl_Closing());
}

bool OptionsDialog::IsKnown(const QCheckBox* checkBox) {
    return checkBox->isEnabled() && checkBox->checkState() != Qt::PartiallyChecked;
}

void OptionsDialog::ShowValue(QCheckBox* checkBox, bool value) {
    checkBox->setTristate(false);
    checkBox->setChecked(value);
    // Enabling marks the value as known to IsKnown.
    checkBox->setEnabled(true);
}

void OptionsDialog::ShowUnknown(QCheckBox* checkBox) {
    checkBox->setTristate(true);
    checkBox->setCheckState(Qt::PartiallyChecked);
    checkBox->setEnabled(false);
}

void OptionsDialog::ShowFailure(const std::exception_ptr& failure) {
    if (_connectionWatch.Lost()) {
        ShowStatusError(_ui->_statusTextBlock, ConnectionLostText(_connectionLostReason));
        return;
    }
    ShowStatusError(_ui->_statusTextBlock, QString::fromStdString(Platform::ErrorMessage(failure)));
}

void OptionsDialog::_rfidReader_ConnectionLost(const std::string& reason) {
    _connectionLostReason = reason;
    ShowStatusError(_ui->_statusTextBlock, ConnectionLostText(reason));
    _ui->_primaryButton->setEnabled(false);
}

Platform::Task<> OptionsDialog::OptionsControl_Opened() {
    OperationScope operation = BeginOperation();
    QCheckBox* scanButton = _ui->_isScanButtonEnabledCheckBox;
    QCheckBox* continuousMode = _ui->_isContinuousModeCheckBox;
    std::exception_ptr failure;
    try {
        bool isScanButtonEnabled = co_await _rfidReader.GetIsScanButtonEnabledAsync();
        ShowValue(scanButton, isScanButtonEnabled);
        bool isContinuousMode = co_await _rfidReader.GetIsContinuousModeAsync();
        ShowValue(continuousMode, isContinuousMode);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A failed read ends the reads: neither that box nor a later one was read.
        for (QCheckBox* checkBox : {scanButton, continuousMode}) {
            // Only ShowValue enables a box, so a disabled one was never read. If the second read
            // fails, the scan button keeps its value.
            if (!checkBox->isEnabled()) {
                ShowUnknown(checkBox);
            }
        }
        ShowFailure(failure);
        std::rethrow_exception(failure);
    }
}

Platform::Task<> OptionsDialog::OptionsControl_Closing() {
    // Still held when Finish is called below, so the dialog is hidden first and closes when this
    // scope ends.
    OperationScope operation = BeginOperation();
    _closingDeferred = true;
    SetButtonsEnabled(false);
    _ui->_statusTextBlock->clear();
    // Only a value the reader gave (and the operator may have changed) is written back.
    const bool writeScanButton = IsKnown(_ui->_isScanButtonEnabledCheckBox);
    // If only the scan button was read, this is false and continuous mode stays untouched on the
    // reader.
    const bool writeContinuousMode = IsKnown(_ui->_isContinuousModeCheckBox);
    std::exception_ptr failure;
    try {
        if (writeScanButton) {
            co_await _rfidReader.SetIsScanButtonEnabledAsync(
                _ui->_isScanButtonEnabledCheckBox->isChecked());
        }
        if (writeContinuousMode) {
            co_await _rfidReader.SetIsContinuousModeAsync(
                _ui->_isContinuousModeCheckBox->isChecked());
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Cleared on failure too; otherwise done would refuse every later attempt to close.
    _closingDeferred = false;
    SetButtonsEnabled(true);
    if (failure) {
        ShowFailure(failure);
        std::rethrow_exception(failure);
    }
    // Closes once this handler (and a read still running) has ended.
    Finish(QDialog::Accepted);
}

void OptionsDialog::SetButtonsEnabled(bool enabled) {
    _ui->_primaryButton->setEnabled(enabled && !_connectionWatch.Lost());
    _ui->_closeButton->setEnabled(enabled);
}

}  // namespace Varendal::Rfid::UI
