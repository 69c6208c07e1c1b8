/*
 * Runs one memory write at a time from the dialog's fields, as a coroutine that resumes after the
 * operator's confirmation and after the reader's answer. An engaged _cancellationTokenSource means
 * that a write is running: closing, cancelling and the status line all test it. _fieldErrorShown
 * records that the status line holds a field's error, so that later updates know whether they may
 * replace it. Field handlers show an error in the dialog and then rethrow it to the wrapper that
 * started them.
 */
#include "app/WriteMemoryDialog.h"

#include <exception>
#include <string>

#include <fmt/format.h>

#include "app/EnumChoices.h"
#include "app/Handlers.h"
#include "devices/HexConverter.h"
#include "platform/Errors.h"
#include "platform/Text.h"
#include "ui_WriteMemoryDialog.h"

namespace Varendal::Rfid::UI {

// _connectionWatch is declared after _ui and _connectionLostReason, which its callback uses, and
// is therefore destroyed before them.
WriteMemoryDialog::WriteMemoryDialog(Devices::RfidReader& rfidReader, QWidget* parent)
    : ModalDialog(parent),
      _rfidReader(rfidReader),
      _ui(std::make_unique<Ui::WriteMemoryDialog>()),
      _connectionWatch(rfidReader,
                       [this](const std::string& reason) { _rfidReader_ConnectionLost(reason); }) {
    _ui->setupUi(this);
    connect(_ui->_memoryTextBox, &QLineEdit::textChanged, this,
            [this] { RunHandler([this] { _memoryTextBox_TextChanged(); }); });
    connect(_ui->_lengthTextBox, &QLineEdit::textChanged, this,
            [this] { RunHandler([this] { _lengthTextBox_TextChanged(); }); });
    connect(_ui->_writeButton, &QPushButton::clicked, this,
            [this] { StartHandler(_writeButton_Click()); });
    connect(_ui->_annulerButton, &QPushButton::clicked, this,
            [this] { RunHandler([this] { _annulerButton_Click(); }); });
    connect(_ui->_closeButton, &QPushButton::clicked, this, &QDialog::reject);
    // The list must be filled before an entry can be selected; index 3 is the fourth, User.
    AddBankTypes(_ui->_bankTypeComboBox);
    _ui->_bankTypeComboBox->setCurrentIndex(3);
}

WriteMemoryDialog::~WriteMemoryDialog() = default;

void WriteMemoryDialog::done(int result) {
    if (_cancellationTokenSource) {
        return;  // the write runs: the cancel button ends it first
    }
    ModalDialog::done(result);
}

void WriteMemoryDialog::Abandon() {
    if (_confirmation) {
        _confirmation->Abandon();
    }
    if (_cancellationTokenSource) {
        // Set before the stop request, since request_stop runs registered callbacks at once and
        // the ending write reads this flag.
        _cancelRequested = true;
        _cancellationTokenSource->request_stop();
    }
    ModalDialog::Abandon();
}

// Both bounds are accepted: 0 and 65536 pass, -1 and 65537 throw.
int WriteMemoryDialog::ParseLength(std::string_view text) {
    int length = Platform::Text::ParseInt32(text);
    if (length < 0 || length > MaxLength) {
        throw Platform::ArgumentOutOfRangeError(
            "length", fmt::format("La longueur doit être comprise entre 0 et {} octets (valeur "
                                  "saisie : {}).",
                                  MaxLength, length));
    }
    return length;
}

// The length is a minimum: "AB" with length 4 gives 41 42 00 00, while with length 1 or 0 it stays
// 41 42.
std::vector<std::uint8_t> WriteMemoryDialog::BuildBuffer(std::string_view text, int length) {
    std::vector<std::uint8_t> buffer = Platform::Text::AsciiEncode(text);
    if (length > 0 && buffer.size() < static_cast<std::size_t>(length)) {
        buffer.resize(static_cast<std::size_t>(length), 0);
    }
    return buffer;
}

void WriteMemoryDialog::_memoryTextBox_TextChanged() {
    InitializeHex();
}

void WriteMemoryDialog::_lengthTextBox_TextChanged() {
    InitializeHex();
}

void WriteMemoryDialog::InitializeHex() {
    int length = 0;
    try {
        length = ParseLengthField();
    } catch (...) {
        // Emptied so that the preview does not keep showing bytes that belong to an earlier, valid
        // length.
        _ui->_hexTextBox->clear();
        _ui->_lengthTextBlock->clear();
        throw;
    }
    std::vector<std::uint8_t> buffer =
        BuildBuffer(_ui->_memoryTextBox->text().toStdString(), length);
    std::string hex = Devices::HexConverter::BytesToHex(std::span<const std::uint8_t>(buffer))
                          .value_or(std::string());
    _ui->_hexTextBox->setPlainText(QString::fromStdString(hex));
    _ui->_lengthTextBlock->setText(
        QString::fromStdString(fmt::format("{} octets(s)", buffer.size())));
    // Only a field's error is replaced here; the message of a failed write survives further
    // typing.
    if (_fieldErrorShown) {
        ShowIdleStatus();
    }
}

int WriteMemoryDialog::ParseLengthField() {
    try {
        return ParseLength(_ui->_lengthTextBox->text().toStdString());
    } catch (...) {
        ShowStatusError(
            _ui->_statusTextBlock,
            FieldErrorText(std::current_exception(), QStringLiteral("Longueur minimale"),
                           QStringLiteral("nombre entier de 0 à %1 attendu.").arg(MaxLength)));
        _fieldErrorShown = true;
        throw;
    }
}

void WriteMemoryDialog::ShowIdleStatus() {
    _fieldErrorShown = false;
    // The lost line comes first, so it is shown even while a write is still ending.
    if (_connectionWatch.Lost()) {
        ShowStatusError(_ui->_statusTextBlock, ConnectionLostText(_connectionLostReason));
    } else if (_cancellationTokenSource) {
        ShowStatusNote(_ui->_statusTextBlock,
                       QStringLiteral("Écriture en cours… « Annuler » l'interrompt."));
    } else {
        _ui->_statusTextBlock->clear();
    }
}

Platform::Task<> WriteMemoryDialog::_writeButton_Click() {
    OperationScope operation = BeginOperation();
    Devices::BankType bank = SelectedBankType(_ui->_bankTypeComboBox);
    int offset = 0;
    int length = 0;
    try {
        offset = ParseIntegerField(_ui->_offsetTextBox, QStringLiteral("Position"),
                                   _ui->_statusTextBlock);
        length = ParseLengthField();
    } catch (...) {
        _fieldErrorShown = true;
        _ui->_tagCodeTextBox->clear();
        throw;
    }
    // Bank, offset and bytes are all taken before the first co_await, so edits made while the
    // question or the write is pending alter the preview but not what is written.
    std::vector<std::uint8_t> buffer =
        BuildBuffer(_ui->_memoryTextBox->text().toStdString(), length);
    if (bank == Devices::BankType::Reserved) {
        const bool confirmed = co_await ConfirmReservedWriteAsync();
        if (!confirmed) {
            co_return;
        }
    }

    std::optional<Devices::MemoryData> result;
    _ui->_tagCodeTextBox->clear();
    _cancelRequested = false;
    // Must be engaged before ShowIdleStatus, which otherwise would clear the status line instead
    // of announcing the write.
    _cancellationTokenSource.emplace();
    SetWriting(true);
    ShowIdleStatus();

    // The failure is kept rather than left to propagate, so that success, error and cancellation
    // all pass through the same return to idle before it is rethrown.
    std::exception_ptr failure;
    try {
        result.emplace(co_await _rfidReader.WriteMemoryAsync(
            bank, offset, std::move(buffer), _cancellationTokenSource->get_token()));
    } catch (...) {
        failure = std::current_exception();
    }

    // Reset before the status is refreshed; while it is engaged, ShowIdleStatus would still
    // announce a running write and done() would refuse to close.
    _cancellationTokenSource.reset();
    _ui->_tagCodeTextBox->setText(result ? QString::fromStdString(result->TagCode())
                                         : QStringLiteral("<erreur>"));
    SetWriting(false);
    // A write the lost line ended is no failure of its own: the page logs the lost line.
    const bool endedByLostLine = EndedByLostLine(failure, _cancelRequested, _rfidReader);
    // A failure that EndedByLostLine does not attribute to the line, but that finds the line lost,
    // skips both messages here and reaches ShowIdleStatus, which shows the lost line. After a
    // successful write, an invalid length typed meanwhile keeps its error on display.
    if (failure && !endedByLostLine && !_connectionWatch.Lost()) {
        _fieldErrorShown = false;
        ShowStatusError(_ui->_statusTextBlock,
                        QString::fromStdString(Platform::ErrorMessage(failure)));
    } else if (endedByLostLine) {
        _fieldErrorShown = false;
        ShowStatusError(_ui->_statusTextBlock, ConnectionLostText(_connectionLostReason));
    } else if (!_fieldErrorShown) {
        ShowIdleStatus();
    }
    if (failure && !endedByLostLine) {
        std::rethrow_exception(failure);
    }
}

Platform::Task<bool> WriteMemoryDialog::ConfirmReservedWriteAsync() {
    // Keeps a second click from opening another question while this one waits.
    _ui->_writeButton->setEnabled(false);
    _confirmation = new ConfirmationDialog(
        QStringLiteral("Écrire dans la banque Reserved"),
        QStringLiteral(
            "Écrire dans la banque Reserved modifie les mots de passe du tag. Continuer ?"),
        this);
    // The question goes when the answer is in, whatever the answer.
    struct DeleteWhenDone {
        QPointer<ConfirmationDialog>& Dialog;
        // Runs on an exception too. If the question has already been deleted, the QPointer is null
        // and the delete does nothing.
        ~DeleteWhenDone() { delete Dialog.data(); }
    } deleteWhenDone{_confirmation};
    const int answer = co_await _confirmation->ShowAsync();
    _ui->_writeButton->setEnabled(!_connectionWatch.Lost());
    // The state may have changed during the wait, so an accepted answer still gives false if the
    // line was lost or the dialog is no longer visible.
    co_return answer == QDialog::Accepted && !_connectionWatch.Lost() && isVisible();
}

void WriteMemoryDialog::_rfidReader_ConnectionLost(const std::string& reason) {
    _connectionLostReason = reason;
    // With the flag cleared, a write that ends later does not mistake the lost-line message for a
    // field's error.
    _fieldErrorShown = false;
    ShowStatusError(_ui->_statusTextBlock, ConnectionLostText(reason));
    _ui->_writeButton->setEnabled(false);
}

// Only asks for the stop: the fields stay locked until WriteMemoryAsync ends and the coroutine
// calls SetWriting(false). The button is disabled after one press, and the next write enables it
// again.
void WriteMemoryDialog::_annulerButton_Click() {
    if (_cancellationTokenSource) {
        _cancelRequested = true;
        _cancellationTokenSource->request_stop();
    }
    _ui->_annulerButton->setEnabled(false);
}

void WriteMemoryDialog::SetWriting(bool writing) {
    _ui->_bankTypeComboBox->setEnabled(!writing);
    _ui->_offsetTextBox->setEnabled(!writing);
    // A lost line keeps this disabled even when the write is over.
    _ui->_writeButton->setEnabled(!writing && !_connectionWatch.Lost());
    _ui->_annulerButton->setEnabled(writing);
    _ui->_closeButton->setEnabled(!writing);
}

}  // namespace Varendal::Rfid::UI
