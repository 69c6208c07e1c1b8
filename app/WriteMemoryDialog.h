// WriteMemoryDialog: writes text into a stretch of one memory bank of a tag,
// previewing the bytes to write in hexadecimal and their number.
//
// Promises:
// - GUI thread only. The reader is the page's and outlives the dialog.
// - The bank list holds Reserved, EPC, TID, User, with User selected.
// - The bytes to write are the text as ASCII (a character above 0x7F becomes
//   '?'), padded with zero bytes up to the length box's number and never cut.
//   The length must be a decimal 32-bit number from 0 to 65536; anything else
//   fails before a buffer is built: the preview is then emptied, the status
//   line names the field and what it expects ("Longueur minimale : nombre
//   entier attendu.") and a write changes nothing but clearing the previous
//   tag code. An offset that is no number is refused the same way
//   ("Position : nombre entier attendu."). The failure, with the library's
//   text, goes to the log.
// - Idle: bank, offset and write button enabled, cancel disabled. Writing:
//   the reverse; the length and text boxes stay editable and only refresh the
//   preview. Whatever the outcome the dialog returns to idle and shows the
//   written tag's code, or "<erreur>".
// - Failures and cancellations go to the unhandled-failure hook (the log);
//   the dialog also shows the message in its status line until the next
//   write starts. While a write runs the status line says so.
// - When the reader's line is lost while the dialog is open, the status line
//   says "Liaison perdue avec le lecteur : <reason>" and the write button
//   stays disabled; a write it ended is shown as such, not as a cancellation
//   (the page logs the lost line).
// - A write to the Reserved bank (the tag's kill and access passwords) first
//   asks the operator to confirm it ("Écrire dans la banque Reserved modifie
//   les mots de passe du tag. Continuer ?"), "Non" being the default; only
//   "Oui" writes, anything else leaves the dialog as it was. Other banks are
//   written without a question. The write button is disabled while the
//   question is open.
// - The dialog cannot be closed while a write runs (a write whose tag never
//   answers would run on unseen): the operator cancels it first; "Fermer" is
//   disabled meanwhile.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <QPointer>

#include "app/ConfirmationDialog.h"
#include "app/DialogStatus.h"
#include "app/ModalDialog.h"
#include "devices/RfidReader.h"
#include "platform/Task.h"

namespace Ui {
class WriteMemoryDialog;
}

namespace Varendal::Rfid::UI {

class WriteMemoryDialog final : public ModalDialog {
    Q_OBJECT

  public:
    // The largest number of bytes the length box accepts.
    static constexpr int MaxLength = 65536;

    explicit WriteMemoryDialog(Devices::RfidReader& rfidReader, QWidget* parent = nullptr);
    ~WriteMemoryDialog() override;

    Devices::RfidReader& RfidReader() const noexcept { return _rfidReader; }

    // Refused while a write runs.
    void done(int result) override;

    // Cancels a running write first and answers an open question "Non".
    void Abandon() override;

    // The length box's number: FormatError for text that is no decimal 32-bit number,
    // ArgumentOutOfRangeError("length") outside 0 to MaxLength.
    static int ParseLength(std::string_view text);

    // The text as ASCII bytes, padded with zeros up to `length` bytes.
    static std::vector<std::uint8_t> BuildBuffer(std::string_view text, int length);

  private:
    void _memoryTextBox_TextChanged();
    void _lengthTextBox_TextChanged();
    void InitializeHex();
    Platform::Task<> _writeButton_Click();
    void _annulerButton_Click();
    // Asks whether to write the Reserved bank; true only for "Oui" on a dialog still
    // connected and not abandoned meanwhile.
    Platform::Task<bool> ConfirmReservedWriteAsync();
    void SetWriting(bool writing);
    // The length box's number; on a failure the status line names the field.
    int ParseLengthField();
    // What the status line shows when no field is wrong: the running write, the lost
    // line, or nothing.
    void ShowIdleStatus();
    void _rfidReader_ConnectionLost(const std::string& reason);

    std::optional<std::stop_source> _cancellationTokenSource;
    Devices::RfidReader& _rfidReader;
    std::unique_ptr<Ui::WriteMemoryDialog> _ui;
    // The operator (or an owner that goes) asked to cancel the running write.
    bool _cancelRequested = false;
    // The status line shows a field's error.
    bool _fieldErrorShown = false;
    std::string _connectionLostReason;
    ConnectionWatch _connectionWatch;
    // The Reserved bank's question while it is open; the dialog owns it.
    QPointer<ConfirmationDialog> _confirmation;
};

}  // namespace Varendal::Rfid::UI
