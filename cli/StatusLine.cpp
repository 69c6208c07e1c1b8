/*
 * Redraws one terminal line in place by writing carriage returns and erase sequences straight to
 * the descriptor.
 */
#include "cli/StatusLine.h"

#include <unistd.h>

#include <cerrno>

namespace Varendal::Rfid::Cli {

StatusLine::StatusLine(int fd) : _fd(fd), _enabled(fd >= 0 && ::isatty(fd) == 1) {}

void StatusLine::Show(const std::string& text) {
    if (!_enabled) {
        return;
    }
    // Erasing after the text removes a longer predecessor's tail: "9 tags" over "10 tags" would
    // otherwise show "9 tagss".
    Put("\r" + text + "\x1b[K");
    _shown = true;
}

void StatusLine::Clear() {
    if (!_enabled || !_shown) {
        return;
    }
    Put("\r\x1b[K");
    _shown = false;
}

void StatusLine::Put(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take only part of the bytes, so the next resumes at done.
        ssize_t written = ::write(_fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;  // a terminal that went away: the status line is only a courtesy
        }
        done += static_cast<std::size_t>(written);
    }
}

}  // namespace Varendal::Rfid::Cli
