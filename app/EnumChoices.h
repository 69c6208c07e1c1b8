// Fills drop-down lists with the members of the library's enumerations, in
// ascending value order, each shown by its member name and carrying its value
// as item data (an int). GUI thread only.
#pragma once

#include <QComboBox>

#include "devices/BankType.h"
#include "devices/RfidReaderType.h"

namespace Varendal::Rfid::UI {

void AddReaderTypes(QComboBox* comboBox);
void AddBankTypes(QComboBox* comboBox);

Devices::RfidReaderType SelectedReaderType(const QComboBox* comboBox);
Devices::BankType SelectedBankType(const QComboBox* comboBox);

}  // namespace Varendal::Rfid::UI
