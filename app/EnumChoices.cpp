/*
 * Fills combo boxes from fixed tables of enumerators and converts the selected item's data back to
 * the enumerator.
 */
#include "app/EnumChoices.h"

#include <QString>

namespace Varendal::Rfid::UI {

namespace {

// Table order is display order, and an enumerator missing here is not offered.
constexpr Devices::RfidReaderType ReaderTypes[] = {Devices::RfidReaderType::AT188};

constexpr Devices::BankType BankTypes[] = {Devices::BankType::Reserved, Devices::BankType::EPC,
                                           Devices::BankType::TID, Devices::BankType::User};

template <typename TEnum, std::size_t N>
void AddAll(QComboBox* comboBox, const TEnum (&members)[N]) {
    for (TEnum member : members) {
        // The selection functions read this int back, so the shown text can change freely.
        comboBox->addItem(QString::fromStdString(Devices::ToString(member)),
                          static_cast<int>(member));
    }
}

}  // namespace

void AddReaderTypes(QComboBox* comboBox) {
    AddAll(comboBox, ReaderTypes);
}

void AddBankTypes(QComboBox* comboBox) {
    AddAll(comboBox, BankTypes);
}

Devices::RfidReaderType SelectedReaderType(const QComboBox* comboBox) {
    // Without a current item, currentData() is invalid and toInt() gives 0, which is cast like a
    // real choice.
    return static_cast<Devices::RfidReaderType>(comboBox->currentData().toInt());
}

Devices::BankType SelectedBankType(const QComboBox* comboBox) {
    return static_cast<Devices::BankType>(comboBox->currentData().toInt());
}

}  // namespace Varendal::Rfid::UI
