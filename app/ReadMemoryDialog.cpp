#include "app/ReadMemoryDialog.h"

#include <exception>

#include <fmt/format.h>

#include "app/EnumChoices.h"
#include "app/Handlers.h"
#include "platform/Errors.h"
#include "platform/Text.h"
#include "ui_ReadMemoryDialog.h"

namespace Varendal::Rfid::UI {

namespace {

const QString ErrorText = QStringLiteral("<erreur>");
const QString NoBytesText = QStringLiteral("0 octet(s)");

}  // namespace

ReadMemoryDialog::ReadMemoryDialog(Devices::RfidReader& rfidReader, QWidget* parent)
    : ModalDialog(parent),
      _rfidReader(rfidReader),
      _ui(std::make_unique<Ui::ReadMemoryDialog>()),
      _connectionWatch(rfidReader,
                       [this](const std::string& reason) { _rfidReader_ConnectionLost(reason); }) {
    _ui->setupUi(this);
    connect(_ui->_readButton, &QPushButton::clicked, this,
            [this] { StartHandler(_readButton_Click()); });
    connect(_ui->_annulerButton, &QPushButton::clicked, this,
            [this] { RunHandler([this] { _annulerButton_Click(); }); });
    connect(_ui->_closeButton, &QPushButton::clicked, this, &QDialog::reject);
    AddBankTypes(_ui->_bankTypeComboBox);
    _ui->_bankTypeComboBox->setCurrentIndex(3);
}

// Defined here because the header only declares the Ui class, and unique_ptr needs the complete
// type to delete it.
ReadMemoryDialog::~ReadMemoryDialog() = default;

// accept() and reject() both end here, so this one test covers the close button as well.
void ReadMemoryDialog::done(int result) {
    if (_cancellationTokenSource) {
        return;  // the read runs: the cancel button ends it first
    }
    ModalDialog::done(result);
}

void ReadMemoryDialog::Abandon() {
    if (_cancellationTokenSource) {
        _cancelRequested = true;
        _cancellationTokenSource->request_stop();
    }
    ModalDialog::Abandon();
}

Platform::Task<> ReadMemoryDialog::_readButton_Click() {
    OperationScope operation = BeginOperation();
    Devices::BankType bank = SelectedBankType(_ui->_bankTypeComboBox);
    int offset = 0;
    int length = 0;
    try {
        offset = ParseIntegerField(_ui->_offsetTextBox, QStringLiteral("Position"),
                                   _ui->_statusTextBlock);
        length = ParseIntegerField(_ui->_lengthTextBox, QStringLiteral("Longueur"),
                                   _ui->_statusTextBlock);
    } catch (...) {
        ClearResult();
        throw;
    }

    std::optional<Devices::MemoryData> result;
    _ui->_tagCodeTextBox->clear();
    _ui->_memoryTextBox->clear();
    ShowStatusNote(_ui->_statusTextBlock,
                   QStringLiteral("Lecture en cours… « Annuler » l'interrompt."));
    _cancelRequested = false;
    SetReading(true);
    _cancellationTokenSource.emplace();

    std::exception_ptr failure;
    try {
        result.emplace(co_await _rfidReader.ReadMemoryAsync(bank, offset, length,
                                                            _cancellationTokenSource->get_token()));
    } catch (...) {
        failure = std::current_exception();
    }

    _cancellationTokenSource.reset();
    SetReading(false);
    ShowResult(result);
    // A read the lost line ended is no failure of its own: the page logs the lost line,
    // whose report may still be on its way.
    const bool endedByLostLine = EndedByLostLine(failure, _cancelRequested, _rfidReader);
    if (endedByLostLine || _connectionWatch.Lost()) {
        ShowStatusError(_ui->_statusTextBlock, ConnectionLostText(_connectionLostReason));
    } else if (failure) {
        ShowStatusError(_ui->_statusTextBlock,
                        QString::fromStdString(Platform::ErrorMessage(failure)));
    } else {
        _ui->_statusTextBlock->clear();
    }
    if (failure && !endedByLostLine) {
        std::rethrow_exception(failure);
    }
}

void ReadMemoryDialog::_rfidReader_ConnectionLost(const std::string& reason) {
    _connectionLostReason = reason;
    ShowStatusError(_ui->_statusTextBlock, ConnectionLostText(reason));
    _ui->_readButton->setEnabled(false);
}

void ReadMemoryDialog::_annulerButton_Click() {
    if (_cancellationTokenSource) {
        _cancelRequested = true;
        _cancellationTokenSource->request_stop();
    }
    _ui->_annulerButton->setEnabled(false);
}

void ReadMemoryDialog::SetReading(bool reading) {
    _ui->_bankTypeComboBox->setEnabled(!reading);
    _ui->_offsetTextBox->setEnabled(!reading);
    _ui->_lengthTextBox->setEnabled(!reading);
    _ui->_readButton->setEnabled(!reading && !_connectionWatch.Lost());
    _ui->_annulerButton->setEnabled(reading);
    _ui->_closeButton->setEnabled(!reading);
}

void ReadMemoryDialog::ClearResult() {
    _ui->_tagCodeTextBox->clear();
    _ui->_memoryTextBox->clear();
    _ui->_hexTextBox->clear();
    _ui->_lengthTextBlock->setText(NoBytesText);
}

void ReadMemoryDialog::ShowResult(const std::optional<Devices::MemoryData>& result) {
    if (result) {
        _ui->_tagCodeTextBox->setText(QString::fromStdString(result->TagCode()));
        _ui->_memoryTextBox->setPlainText(QString::fromStdString(result->MemoryString()));
        _ui->_hexTextBox->setPlainText(QString::fromStdString(result->MemoryHex()));
    } else {
        _ui->_tagCodeTextBox->setText(ErrorText);
        _ui->_memoryTextBox->setPlainText(ErrorText);
        _ui->_hexTextBox->setPlainText(ErrorText);
    }
    std::size_t byteCount = result ? result->MemoryBytes().size() : 0;
    _ui->_lengthTextBlock->setText(QString::fromStdString(fmt::format("{} octet(s)", byteCount)));
}

}  // namespace Varendal::Rfid::UI
