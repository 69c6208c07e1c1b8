/*
 * Collects battery level changes and turns the latest of them into tooltip text.
 */
#include "app/BatteryHistory.h"

#include <QDateTime>
#include <QStringList>

namespace Varendal::Rfid::UI {

void BatteryHistory::Record(qint64 time, int level) {
    // Repeats are dropped, so an entry keeps the time its level first appeared: 80, 80, 79 leaves
    // two entries.
    if (_levels.empty() || _levels.back().second != level) {
        _levels.emplace_back(time, level);
    }
}

QString BatteryHistory::ToolTip() const {
    if (_levels.empty()) {
        return {};
    }
    QStringList lines{QStringLiteral("Niveau de batterie depuis la connexion :")};
    std::size_t first = 0;
    // With 35 entries, first becomes 5: the note counts 5 older changes and entries 5 to 34
    // follow.
    if (_levels.size() > MaxLines) {
        first = _levels.size() - MaxLines;
        lines << QStringLiteral("(%1 changements plus anciens non affichés)").arg(first);
    }
    for (std::size_t i = first; i < _levels.size(); ++i) {
        // Width 3 pads the level with spaces.
        lines << QStringLiteral("%1  %2 %")
                     .arg(QDateTime::fromMSecsSinceEpoch(_levels[i].first)
                              .time()
                              .toString(QStringLiteral("HH:mm:ss")))
                     .arg(_levels[i].second, 3);
    }
    return lines.join(QLatin1Char('\n'));
}

}  // namespace Varendal::Rfid::UI
