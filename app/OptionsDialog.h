// OptionsDialog: shows and changes the reader's two options, the scan button
// and continuous mode.
//
// Promises:
// - GUI thread only. The reader is the page's and outlives the dialog.
// - On opening it reads the scan-button option, then continuous mode, into
//   the check boxes. A box stays disabled until its read has ended; a failed
//   read ends the reads, and the boxes left unread are shown undetermined and
//   stay disabled.
// - Confirming (the primary button or Enter) writes, from the check boxes,
//   the options whose value was read, scan button first, one after the
//   other, while the dialog stays on screen with its buttons disabled; it
//   closes once they are written. An option not (yet) read is never written,
//   so the reader keeps its setting. After a failed write the dialog stays
//   open and usable, and the remaining option is not written. Any other way
//   of closing writes nothing.
// - Failures go to the unhandled-failure hook (the log); the dialog also
//   shows the message of a failed read or write in its status line.
// - When the reader's line is lost while the dialog is open, the status line
//   says "Liaison perdue avec le lecteur : <reason>" and the primary button
//   stays disabled; the dialog can still be closed.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include "app/DialogStatus.h"
#include "app/ModalDialog.h"
#include "devices/RfidReader.h"
#include "platform/Task.h"

class QCheckBox;

namespace Ui {
class OptionsDialog;
}

namespace Varendal::Rfid::UI {

class OptionsDialog final : public ModalDialog {
    Q_OBJECT

  public:
    explicit OptionsDialog(Devices::RfidReader& rfidReader, QWidget* parent = nullptr);
    ~OptionsDialog() override;

    void done(int result) override;

  private:
    Platform::Task<> OptionsControl_Opened();
    Platform::Task<> OptionsControl_Closing();
    void SetButtonsEnabled(bool enabled);
    void ShowFailure(const std::exception_ptr& failure);
    void _rfidReader_ConnectionLost(const std::string& reason);
    // True when the box holds a value the reader gave.
    static bool IsKnown(const QCheckBox* checkBox);
    static void ShowValue(QCheckBox* checkBox, bool value);
    static void ShowUnknown(QCheckBox* checkBox);

    std::unique_ptr<Ui::OptionsDialog> _ui;
    Devices::RfidReader& _rfidReader;
    // The closing deferral: held while the confirmed writes run.
    bool _closingDeferred = false;
    std::string _connectionLostReason;
    ConnectionWatch _connectionWatch;
};

}  // namespace Varendal::Rfid::UI
