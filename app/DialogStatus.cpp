/*
 * Turns failures into status-line texts and tracks the loss of the reader's line. A stored
 * exception is rethrown to learn its type, which decides the wording of a field error and whether
 * a cancellation counts as a lost line. ConnectionWatch subscribes for its own lifetime and
 * remembers the loss.
 */
#include "app/DialogStatus.h"

#include <utility>

#include "platform/Errors.h"
#include "platform/Text.h"

namespace Varendal::Rfid::UI {

namespace {

const QString ErrorStyle = QStringLiteral("color: #8B0000;");

bool IsFormatError(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Platform::FormatError&) {
        return true;
    } catch (...) {
        return false;
    }
}

bool IsCancellation(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Platform::OperationCanceledError&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

bool EndedByLostLine(const std::exception_ptr& failure, bool cancelRequested,
                     const Devices::RfidReader& reader) {
    // The null test comes before IsCancellation, which rethrows the failure and so needs a real
    // one. A cancellation while the reader is still connected gives false.
    return failure && !cancelRequested && !reader.IsConnected() && IsCancellation(failure);
}

void ShowStatusError(QLabel* status, const QString& text) {
    status->setStyleSheet(ErrorStyle);
    status->setText(text);
}

void ShowStatusNote(QLabel* status, const QString& text) {
    // An empty style sheet drops the colour an earlier error left on the label.
    status->setStyleSheet(QString());
    status->setText(text);
}

QString ConnectionLostText(const std::string& reason) {
    if (reason.empty()) {
        return QStringLiteral("Liaison perdue avec le lecteur.");
    }
    return QStringLiteral("Liaison perdue avec le lecteur : ") + QString::fromStdString(reason);
}

QString FieldErrorText(const std::exception_ptr& failure, const QString& field,
                       const QString& expected) {
    return field + QStringLiteral(" : ") +
           (IsFormatError(failure) ? QStringLiteral("nombre entier attendu.") : expected);
}

int ParseIntegerField(const QLineEdit* box, const QString& field, QLabel* status) {
    try {
        return Platform::Text::ParseInt32(box->text().toStdString());
    } catch (...) {
        ShowStatusError(status, FieldErrorText(std::current_exception(), field, QString()));
        // Rethrows the same exception, so the caller gets no substitute number.
        throw;
    }
}

ConnectionWatch::ConnectionWatch(Devices::RfidReader& reader,
                                 std::function<void(const std::string&)> lost)
    : _reader(reader), _onLost(std::move(lost)) {
    _token = _reader.ConnectionLost().Subscribe(
        [this](Devices::RfidReader& /*sender*/, const Devices::ConnectionLostEventArgs& e) {
            // Set before the callback, so that Lost() is already true inside it.
            _lost = true;
            _onLost(e.Reason());
        });
}

ConnectionWatch::~ConnectionWatch() {
    // The subscribed lambda captures this, so the subscription must end with the watch.
    _reader.ConnectionLost().Unsubscribe(_token);
}

}  // namespace Varendal::Rfid::UI
