// BatteryHistory: the battery levels a reader reported during one connection,
// each with the time it was first shown, for the battery gauge's tooltip.
//
// Promises:
// - A plain value; GUI thread in the application.
// - Record() keeps a level only when it differs from the last one kept.
// - ToolTip() lists the kept levels oldest first, one "HH:mm:ss  NN %" line
//   each (local time), under a title line; past MaxLines it shows the latest
//   ones and says how many older changes it leaves out. Empty when nothing
//   was kept.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include <QString>

namespace Varendal::Rfid::UI {

class BatteryHistory {
  public:
    static constexpr std::size_t MaxLines = 30;

    // `time`: ms since the epoch; `level`: percent.
    void Record(qint64 time, int level);
    void Clear() { _levels.clear(); }
    QString ToolTip() const;

  private:
    std::vector<std::pair<qint64, int>> _levels;
};

}  // namespace Varendal::Rfid::UI
