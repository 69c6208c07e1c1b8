/*
 * Builds the whole dialog in its constructor: an icon and the question in a row above two buttons,
 * whose clicks end it through QDialog's accept and reject. The one step left for later is the
 * focus, set on Opened.
 */
#include "app/ConfirmationDialog.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace Varendal::Rfid::UI {

ConfirmationDialog::ConfirmationDialog(const QString& title, const QString& question,
                                       QWidget* parent)
    : ModalDialog(parent) {
    setWindowTitle(title);
    auto* icon = new QLabel(this);
    const int iconSize = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    icon->setPixmap(style()
                        ->standardIcon(QStyle::SP_MessageBoxWarning, nullptr, this)
                        .pixmap(iconSize, iconSize));
    icon->setAlignment(Qt::AlignTop);
    auto* message = new QLabel(question, this);
    message->setObjectName(QStringLiteral("_questionTextBlock"));
    message->setWordWrap(true);
    // A word-wrapped label can shrink to a narrow column; the minimum width keeps the question
    // readable.
    message->setMinimumWidth(320);

    auto* buttons = new QDialogButtonBox(this);
    _yesButton = buttons->addButton(QStringLiteral("&Oui"), QDialogButtonBox::YesRole);
    _yesButton->setObjectName(QStringLiteral("_yesButton"));
    _noButton = buttons->addButton(QStringLiteral("&Non"), QDialogButtonBox::NoRole);
    _noButton->setObjectName(QStringLiteral("_noButton"));
    _noButton->setDefault(true);
    connect(_yesButton, &QPushButton::clicked, this, &QDialog::accept);
    connect(_noButton, &QPushButton::clicked, this, &QDialog::reject);

    auto* row = new QHBoxLayout;
    row->addWidget(icon);
    row->addWidget(message, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(row);
    layout->addWidget(buttons);
    // Ties the window to its layout's size hint, so the operator cannot resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    // Push buttons in a dialog are autoDefault, so the one with the focus answers Enter:
    // setDefault() alone would not make Enter mean no if _yesButton held the focus.
    connect(this, &ModalDialog::Opened, _noButton,
            [this] { _noButton->setFocus(Qt::OtherFocusReason); });
}

}  // namespace Varendal::Rfid::UI
