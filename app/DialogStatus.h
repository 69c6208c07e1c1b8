// What the memory and options dialogs share to tell the operator what goes on:
// their status line (a note while something runs, an error otherwise), the
// field checks that name the field, and the watch on the reader's line.
//
// GUI thread only.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include <QLabel>
#include <QLineEdit>
#include <QString>

#include "devices/ConnectionLostEventArgs.h"
#include "devices/RfidReader.h"

namespace Varendal::Rfid::UI {

// The status line's two kinds of text: an error in the error colour, a note in the
// label's ordinary colour.
void ShowStatusError(QLabel* status, const QString& text);
void ShowStatusNote(QLabel* status, const QString& text);

// "Liaison perdue avec le lecteur : <reason>", or without the reason when it is empty.
QString ConnectionLostText(const std::string& reason);

// The box's decimal 32-bit number. On text that is none the failure propagates
// unchanged (its message is the library's) and the status line says
// "<field> : nombre entier attendu.".
int ParseIntegerField(const QLineEdit* box, const QString& field, QLabel* status);

// The status text for a failure of the field's check: "<field> : " followed by what is
// expected ("nombre entier attendu." for text that is no number, else `expected`).
QString FieldErrorText(const std::exception_ptr& failure, const QString& field,
                       const QString& expected);

// True when `failure` is the cancellation with which a lost line ends a running
// operation: cancelled, though nobody asked, and the reader is no longer connected.
bool EndedByLostLine(const std::exception_ptr& failure, bool cancelRequested,
                     const Devices::RfidReader& reader);

// Watches the reader's ConnectionLost for as long as it lives and calls `lost` with
// the reason, on the GUI thread. The reader must outlive the watch.
class ConnectionWatch {
  public:
    ConnectionWatch(Devices::RfidReader& reader, std::function<void(const std::string&)> lost);
    ~ConnectionWatch();
    ConnectionWatch(const ConnectionWatch&) = delete;
    ConnectionWatch& operator=(const ConnectionWatch&) = delete;

    // True once the line was lost while the watch lived.
    bool Lost() const noexcept { return _lost; }

  private:
    using Token = Devices::RfidReader::ReaderEvent<Devices::ConnectionLostEventArgs>::Token;

    Devices::RfidReader& _reader;
    std::function<void(const std::string&)> _onLost;
    Token _token{};
    bool _lost = false;
};

}  // namespace Varendal::Rfid::UI
