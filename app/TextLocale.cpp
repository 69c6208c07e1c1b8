/*
 * Picks a French locale, the system's own variant if it is one, and groups digits by it.
 */
#include "app/TextLocale.h"

namespace Varendal::Rfid::UI {

QLocale TextLocale() {
    QLocale system = QLocale::system();
    if (system.language() == QLocale::French) {
        return system;
    }
    return QLocale(QLocale::French);
}

QString GroupedNumber(qint64 number) {
    QLocale locale = TextLocale();
    // A system locale may be set to omit separators.
    locale.setNumberOptions(locale.numberOptions() & ~QLocale::OmitGroupSeparator);
    return locale.toString(number);
}

}  // namespace Varendal::Rfid::UI
