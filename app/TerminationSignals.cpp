/*
 * Carries a caught signal from the handler, which may interrupt code at almost any point, to the
 * GUI event loop: the handler writes one byte into a socket pair, and a notifier on the other end
 * reads it and emits it. The write end sits in a global atomic because a signal handler receives
 * no object pointer. The pair is opened before any handler is installed, and handlers go back
 * before it closes.
 */
#include "app/TerminationSignals.h"

#include <atomic>
#include <cerrno>
#include <system_error>

#include <sys/socket.h>
#include <unistd.h>
#include <QSocketNotifier>

namespace Varendal::Rfid::UI {

namespace {

// The write end of the current instance's socket pair, or -1.
std::atomic<int> g_writeSocket{-1};

[[noreturn]] void ThrowLastError(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, _sockets.data()) !=
        0) {
        ThrowLastError("socketpair");
    }
    g_writeSocket.store(_sockets[1]);
    // Signals and _previous share an index, so a failure at i = 2 makes Restore(2) undo exactly
    // handlers 0 and 1.
    for (std::size_t i = 0; i < Signals.size(); ++i) {
        struct sigaction action {};
        action.sa_handler = &TerminationSignals::Handle;
        sigemptyset(&action.sa_mask);
        // Once caught, the next one takes the default action.
        action.sa_flags = SA_RESTART | SA_RESETHAND;
        if (::sigaction(Signals[i], &action, &_previous[i]) != 0) {
            // Restore makes system calls that may overwrite errno, which the exception must
            // report.
            const int error = errno;
            Restore(i);
            errno = error;
            ThrowLastError("sigaction");
        }
    }
    _notifier = new QSocketNotifier(_sockets[0], QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, &TerminationSignals::ReadPending);
}

TerminationSignals::~TerminationSignals() {
    // The notifier, a child object, outlives this body, so it must stop watching before its socket
    // closes.
    _notifier->setEnabled(false);
    Restore(Signals.size());
}

void TerminationSignals::Restore(std::size_t installed) {
    for (std::size_t i = 0; i < installed; ++i) {
        ::sigaction(Signals[i], &_previous[i], nullptr);
    }
    g_writeSocket.store(-1);
    for (int& socket : _sockets) {
        if (socket >= 0) {
            ::close(socket);
            socket = -1;
        }
    }
}

void TerminationSignals::Handle(int signalNumber) {
    // The interrupted code may be about to read errno, which write() can change.
    const int savedErrno = errno;
    const int socket = g_writeSocket.load();
    if (socket >= 0) {
        const auto byte = static_cast<unsigned char>(signalNumber);
        [[maybe_unused]] const ssize_t written = ::write(socket, &byte, 1);
    }
    errno = savedErrno;
}

void TerminationSignals::ReadPending() {
    unsigned char byte = 0;
    // The socket is non-blocking, so the loop ends once the pending bytes are read.
    while (::read(_sockets[0], &byte, 1) == 1) {
        emit Received(static_cast<int>(byte));
    }
}

}  // namespace Varendal::Rfid::UI
