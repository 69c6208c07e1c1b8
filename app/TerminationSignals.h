// TerminationSignals: turns SIGTERM, SIGINT and SIGHUP into a Qt signal on the
// GUI thread, so that the application ends as when its window is closed.
//
// Promises:
// - One instance at a time, made and destroyed on the GUI thread. While it
//   lives, the three signals are caught: the handler only writes the signal's
//   number to a socket pair (async-signal-safe) and puts the signal's default
//   action back, so that a second one ends the process at once if the first
//   did not. A socket notifier reads the number on the GUI thread and emits
//   Received.
// - Destruction puts the previous handlers back and closes the socket pair.
// - Failures: construction fails with std::system_error when the socket pair
//   or a handler cannot be set up; nothing is then left installed.
#pragma once

#include <array>
#include <csignal>

#include <QObject>

class QSocketNotifier;

namespace Varendal::Rfid::UI {

class TerminationSignals final : public QObject {
    Q_OBJECT

  public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    static constexpr std::array<int, 3> Signals{SIGTERM, SIGINT, SIGHUP};

  signals:
    void Received(int signalNumber);

  private:
    static void Handle(int signalNumber);
    void ReadPending();
    void Restore(std::size_t installed);

    std::array<int, 2> _sockets{-1, -1};
    std::array<struct sigaction, Signals.size()> _previous{};
    QSocketNotifier* _notifier = nullptr;
};

}  // namespace Varendal::Rfid::UI
