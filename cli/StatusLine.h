// The live status line of an inventory, on standard error, only when that is a
// terminal. Used from one thread (the tool's scheduler thread).
#pragma once

#include <string>

namespace Varendal::Rfid::Cli {

class StatusLine {
  public:
    // Shown on `fd` when it is a terminal; otherwise (or for -1) every call does nothing.
    explicit StatusLine(int fd);
    StatusLine(const StatusLine&) = delete;
    StatusLine& operator=(const StatusLine&) = delete;

    bool Enabled() const noexcept { return _enabled; }
    // Replaces the line's text.
    void Show(const std::string& text);
    // Removes the line, so that the next output starts on a clean line.
    void Clear();

  private:
    void Put(const std::string& bytes);

    int _fd;
    bool _enabled;
    bool _shown = false;
};

}  // namespace Varendal::Rfid::Cli
