// ReadMemoryDialog: reads a stretch of one memory bank of a tag and shows the
// tag code, the memory as text and as hexadecimal, and the number of bytes.
//
// Promises:
// - GUI thread only. The reader is the page's and outlives the dialog.
// - The bank list holds Reserved, EPC, TID, User, with User selected.
// - Offset and length are decimal 32-bit numbers passed on unconverted; text
//   that is no such number fails the read before any control changes.
// - Idle: bank, offset, length and read button enabled, cancel disabled.
//   Reading: the reverse. Whatever the outcome the dialog returns to idle and
//   shows the result, or "<erreur>" and "0 octet(s)" when there is none.
// - An offset or length that is no number fails the read before it starts:
//   the status line names the field ("Position : nombre entier attendu."),
//   the previous result is cleared and the failure (the library's text) goes
//   to the log.
// - Failures and cancellations go to the unhandled-failure hook (the log);
//   the dialog also shows the message in its status line until the next
//   read starts. While a read runs the status line says so.
// - When the reader's line is lost while the dialog is open, the status line
//   says "Liaison perdue avec le lecteur : <reason>" and the read button stays
//   disabled; a read it ended is shown as such, not as a cancellation (the
//   page logs the lost line).
// - The dialog cannot be closed while a read runs (a read whose tag never
//   answers would run on unseen): the operator cancels it first; "Fermer" is
//   disabled meanwhile.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "app/DialogStatus.h"
#include "app/ModalDialog.h"
#include "devices/MemoryData.h"
#include "devices/RfidReader.h"
#include "platform/Task.h"

namespace Ui {
class ReadMemoryDialog;
}

namespace Varendal::Rfid::UI {

class ReadMemoryDialog final : public ModalDialog {
    Q_OBJECT

  public:
    explicit ReadMemoryDialog(Devices::RfidReader& rfidReader, QWidget* parent = nullptr);
    ~ReadMemoryDialog() override;

    Devices::RfidReader& RfidReader() const noexcept { return _rfidReader; }

    // Refused while a read runs.
    void done(int result) override;

    // Cancels a running read first.
    void Abandon() override;

  private:
    Platform::Task<> _readButton_Click();
    void _annulerButton_Click();
    void SetReading(bool reading);
    void ShowResult(const std::optional<Devices::MemoryData>& result);
    void ClearResult();
    void _rfidReader_ConnectionLost(const std::string& reason);

    std::optional<std::stop_source> _cancellationTokenSource;
    Devices::RfidReader& _rfidReader;
    std::unique_ptr<Ui::ReadMemoryDialog> _ui;
    // The operator (or an owner that goes) asked to cancel the running read.
    bool _cancelRequested = false;
    std::string _connectionLostReason;
    ConnectionWatch _connectionWatch;
};

}  // namespace Varendal::Rfid::UI
