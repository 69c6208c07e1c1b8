// PortComboBox: the connection dialog's serial port box, an editable drop-down.
//
// Promises:
// - GUI thread only.
// - The text is the operator's: it starts empty, is whatever was typed (any path, a
//   pseudo-terminal included) and is never completed or changed by the box, except that
//   choosing an entry of the list puts that entry's path in it.
// - The list is built again each time it opens: first the last port (SetLastPort), then
//   the ports SerialPortInfo::List finds under the roots given, each once, shown as
//   "<path> — <manufacturer> <product> (<serial>)" (a part the system does not know is
//   left out). A port with a /dev/serial/by-id/ link is offered under that stable name.
//   Building the list never fails and keeps the text. The open list is as wide as its
//   longest entry, within the screen.
#pragma once

#include <filesystem>

#include <QComboBox>
#include <QString>

namespace Varendal::Rfid::UI {

// Where the ports are looked for: the sysfs and /dev roots.
struct PortDiscovery {
    std::filesystem::path SysRoot = "/sys";
    std::filesystem::path DevRoot = "/dev";
};

class PortListModel;

class PortComboBox final : public QComboBox {
    Q_OBJECT

  public:
    explicit PortComboBox(QWidget* parent = nullptr);
    ~PortComboBox() override;

    void SetDiscovery(PortDiscovery discovery);
    void SetLastPort(const QString& port);
    // Builds the list now, as opening it does.
    void RefreshPorts();

    void showPopup() override;

  private:
    PortDiscovery _discovery;
    QString _lastPort;
    PortListModel* _model;
};

}  // namespace Varendal::Rfid::UI
