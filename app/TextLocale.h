// The locale of the application's texts, which are French: numbers set into them
// follow its conventions (digit grouping: "80 000"), and Qt's own texts are
// translated into its language.
#pragma once

#include <QLocale>

namespace Varendal::Rfid::UI {

// The system's locale when it is a French one (fr_FR, fr_CH, fr_CA...), else French.
QLocale TextLocale();

// `number` with the digit grouping of TextLocale(): "80 000" (narrow no-break space).
QString GroupedNumber(qint64 number);

}  // namespace Varendal::Rfid::UI
