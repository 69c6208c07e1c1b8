// OptionsDialog: shows and changes the reader's two options, the scan button
// and continuous mode.
//
// Promises:
// - GUI thread only. The reader is the page's and outlives the dialog.
// - On opening it reads the scan-button option, then continuous mode, into
//   the check boxes. A failed read leaves that box and the later one as they
//   were.
// - Confirming (the primary button or Enter) writes both options from the
//   check boxes, scan button first, one after the other, while the dialog
//   stays on screen with its buttons disabled; it closes once both are
//   written. After a failed write the dialog stays open and usable, and the
//   remaining option is not written. Any other way of closing writes nothing.
// - Failures go to the unhandled-failure hook (the log).
#pragma once

#include <memory>

#include "app/ModalDialog.h"
#include "devices/RfidReader.h"
#include "platform/Task.h"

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

    std::unique_ptr<Ui::OptionsDialog> _ui;
    Devices::RfidReader& _rfidReader;
    // The closing deferral: held while the confirmed writes run.
    bool _closingDeferred = false;
};

}  // namespace Varendal::Rfid::UI
