#include "app/OptionsDialog.h"

#include <exception>

#include "app/Handlers.h"
#include "ui_OptionsDialog.h"

namespace Varendal::Rfid::UI {

namespace {

bool IsChecked(const QCheckBox* checkBox) {
    return checkBox->checkState() == Qt::Checked;
}

}  // namespace

OptionsDialog::OptionsDialog(Devices::RfidReader& rfidReader, QWidget* parent)
    : ModalDialog(parent), _ui(std::make_unique<Ui::OptionsDialog>()), _rfidReader(rfidReader) {
    _ui->setupUi(this);
    connect(_ui->_primaryButton, &QPushButton::clicked, this, &QDialog::accept);
    connect(_ui->_closeButton, &QPushButton::clicked, this, &QDialog::reject);
    connect(this, &ModalDialog::Opened, this, [this] { StartHandler(OptionsControl_Opened()); });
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
    StartHandler(OptionsControl_Closing());
}

Platform::Task<> OptionsDialog::OptionsControl_Opened() {
    OperationScope operation = BeginOperation();
    bool isScanButtonEnabled = co_await _rfidReader.GetIsScanButtonEnabledAsync();
    _ui->_isScanButtonEnabledCheckBox->setChecked(isScanButtonEnabled);
    bool isContinuousMode = co_await _rfidReader.GetIsContinuousModeAsync();
    _ui->_isContinuousModeCheckBox->setChecked(isContinuousMode);
}

Platform::Task<> OptionsDialog::OptionsControl_Closing() {
    OperationScope operation = BeginOperation();
    _closingDeferred = true;
    SetButtonsEnabled(false);
    std::exception_ptr failure;
    try {
        co_await _rfidReader.SetIsScanButtonEnabledAsync(
            IsChecked(_ui->_isScanButtonEnabledCheckBox));
        co_await _rfidReader.SetIsContinuousModeAsync(IsChecked(_ui->_isContinuousModeCheckBox));
    } catch (...) {
        failure = std::current_exception();
    }
    _closingDeferred = false;
    SetButtonsEnabled(true);
    if (failure) {
        std::rethrow_exception(failure);
    }
    // Closes once this handler (and a read still running) has ended.
    Finish(QDialog::Accepted);
}

void OptionsDialog::SetButtonsEnabled(bool enabled) {
    _ui->_primaryButton->setEnabled(enabled);
    _ui->_closeButton->setEnabled(enabled);
}

}  // namespace Varendal::Rfid::UI
