// ConfirmationDialog: a yes-or-no question put to the operator before an action
// that cannot be taken back.
//
// Promises:
// - GUI thread only.
// - Shows the question with "Oui" and "Non"; "Non" is the default button and
//   has the focus, so Enter and Escape both answer no (Enter presses "Oui"
//   only once the operator has moved the focus there).
// - Awaited through ShowAsync() like the application's other dialogs: the
//   result is Accepted for "Oui" and Rejected for anything else (Non, Escape,
//   the window's close box, Abandon()).
#pragma once

#include <QString>

#include "app/ModalDialog.h"

class QPushButton;

namespace Varendal::Rfid::UI {

class ConfirmationDialog final : public ModalDialog {
    Q_OBJECT

  public:
    ConfirmationDialog(const QString& title, const QString& question, QWidget* parent = nullptr);

  private:
    QPushButton* _yesButton;
    QPushButton* _noButton;
};

}  // namespace Varendal::Rfid::UI
