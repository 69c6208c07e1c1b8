// ConnectionDialog: the operator picks the reader model and the serial port,
// and the dialog connects the application's reader itself.
//
// Promises:
// - GUI thread only. The reader is the page's and outlives the dialog.
// - The model list holds every RfidReaderType member in ascending value
//   order, by name, the first one selected; the port name is passed exactly
//   as typed. The port box is an editable drop-down (PortComboBox) whose
//   list offers the port of the last successful connection (kept in the
//   user's settings) and the ports found under the discovery roots. The
//   dialog opens with the focus in the port name box.
// - The primary button keeps the dialog open while it connects (model, port,
//   primary and dismiss buttons disabled meanwhile) and closes it when the
//   connection succeeded. A failed attempt leaves the dialog open with the
//   operator's choices, puts the focus back in the port name box with its
//   text selected, and its failure goes to the unhandled-failure hook (the
//   log).
// - While an attempt runs the dialog cannot be dismissed: Escape and the
//   window's close are ignored. The attempt is bounded by the reader's
//   request time-out.
#pragma once

#include <memory>

#include "app/ModalDialog.h"
#include "app/PortComboBox.h"
#include "devices/RfidReader.h"
#include "platform/Task.h"

class QLineEdit;

namespace Ui {
class ConnectionDialog;
}

namespace Varendal::Rfid::UI {

class ConnectionDialog final : public ModalDialog {
    Q_OBJECT

  public:
    explicit ConnectionDialog(Devices::RfidReader& rfidReader, QWidget* parent = nullptr);
    // Looks for ports under the roots given instead of /sys and /dev.
    ConnectionDialog(Devices::RfidReader& rfidReader, PortDiscovery discovery,
                     QWidget* parent = nullptr);
    ~ConnectionDialog() override;

    Devices::RfidReader& RfidReader() const noexcept { return _rfidReader; }

    // The text box in which the operator types the port name.
    QLineEdit* PortNameEdit() const;
    // The port drop-down around it, which holds the keyboard focus for it.
    QWidget* PortNameBox() const;

    // The port name of the last successful attempt; empty before one.
    const QString& ConnectedPortName() const noexcept { return _connectedPortName; }

    // Refused while an attempt runs.
    void done(int result) override;

  private:
    Platform::Task<> ContentDialog_PrimaryButtonClick();
    void SetInputsEnabled(bool enabled);

    Devices::RfidReader& _rfidReader;
    std::unique_ptr<Ui::ConnectionDialog> _ui;
    bool _connecting = false;
    QString _connectedPortName;
};

}  // namespace Varendal::Rfid::UI
