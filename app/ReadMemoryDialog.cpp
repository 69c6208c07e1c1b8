/*
 * Runs one cancellable tag memory read at a time from a form and shows its outcome. The optional
 * stop source is the state the handlers share: it is engaged from just before the reader is
 * awaited until the outcome is in, and closing, cancelling and abandoning all test it. The read
 * handler parses the input, locks the form, awaits the reader, then unlocks the form and shows the
 * result before it passes a failure on.
 */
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

}  // namespace

ReadMemoryDialog::ReadMemoryDialog(Devices::RfidReader& rfidReader, QWidget* parent)
    : ModalDialog(parent), _rfidReader(rfidReader), _ui(std::make_unique<Ui::ReadMemoryDialog>()) {
    _ui->setupUi(this);
    connect(_ui->_readButton, &QPushButton::clicked, this,
            [this] { StartHandler(_readButton_Click()); });
    connect(_ui->_annulerButton, &QPushButton::clicked, this,
            [this] { RunHandler([this] { _annulerButton_Click(); }); });
    connect(_ui->_closeButton, &QPushButton::clicked, this, &QDialog::reject);
    AddBankTypes(_ui->_bankTypeComboBox);
    // Counted from 0, so this is the fourth entry, User; it depends on the order in which
    // AddBankTypes fills the list.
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
        _cancellationTokenSource->request_stop();
    }
    ModalDialog::Abandon();
}

Platform::Task<> ReadMemoryDialog::_readButton_Click() {
    OperationScope operation = BeginOperation();
    Devices::BankType bank = SelectedBankType(_ui->_bankTypeComboBox);
    // Both numbers are parsed before anything is cleared or locked, so a parse failure leaves the
    // previous result on screen and the form idle.
    int offset = Platform::Text::ParseInt32(_ui->_offsetTextBox->text().toStdString());
    int length = Platform::Text::ParseInt32(_ui->_lengthTextBox->text().toStdString());

    std::optional<Devices::MemoryData> result;
    _ui->_tagCodeTextBox->clear();
    _ui->_statusTextBlock->clear();
    _ui->_memoryTextBox->clear();
    SetReading(true);
    // A stop request cannot be withdrawn, so each read gets a new source.
    _cancellationTokenSource.emplace();

    std::exception_ptr failure;
    try {
        result.emplace(co_await _rfidReader.ReadMemoryAsync(bank, offset, length,
                                                            _cancellationTokenSource->get_token()));
    } catch (...) {
        // Kept for later so that success and failure share the clean-up below.
        failure = std::current_exception();
    }

    _cancellationTokenSource.reset();
    SetReading(false);
    ShowResult(result);
    if (failure) {
        _ui->_statusTextBlock->setText(QString::fromStdString(Platform::ErrorMessage(failure)));
        // Rethrown last, once the form is idle again and the message is shown.
        std::rethrow_exception(failure);
    }
}

void ReadMemoryDialog::_annulerButton_Click() {
    if (_cancellationTokenSource) {
        _cancellationTokenSource->request_stop();
    }
    // One request is enough; SetReading(true) enables the button again for the next read.
    _ui->_annulerButton->setEnabled(false);
}

void ReadMemoryDialog::SetReading(bool reading) {
    _ui->_bankTypeComboBox->setEnabled(!reading);
    _ui->_offsetTextBox->setEnabled(!reading);
    _ui->_lengthTextBox->setEnabled(!reading);
    _ui->_readButton->setEnabled(!reading);
    _ui->_annulerButton->setEnabled(reading);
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
