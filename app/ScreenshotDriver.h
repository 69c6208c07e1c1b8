// ScreenshotDriver: a documentation aid that drives the running application
// to one view, saves a picture of it and quits.
//
// Enabled only by the environment: TAGPROBE_SCREENSHOT names the view
// ("main": connected, verbose, during an inventory; "connection", "read",
// "write", "options": that dialog; "ports": the connection dialog with its
// port list open, after one connection), TAGPROBE_SCREENSHOT_FILE the PNG to
// write, TAGPROBE_SCREENSHOT_PORT the port of a (simulated) reader to
// connect to. GUI thread only; it presses the page's own buttons, so the
// pictures show what an operator sees. A view that cannot be reached ends the
// application with exit code 2.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/Task.h"

class QWidget;

namespace Varendal::Rfid::UI {

class App;
class MainPage;

class ScreenshotDriver {
  public:
    // A running driver when TAGPROBE_SCREENSHOT is set, otherwise nullptr.
    static std::unique_ptr<ScreenshotDriver> FromEnvironment(App& app);

    ScreenshotDriver(App& app, std::string view, std::string file, std::string port);

  private:
    Platform::Task<> RunAsync();
    Platform::Task<> ConnectAsync(MainPage* page);
    Platform::Task<> ShowMainAsync(MainPage* page);
    Platform::Task<> ShowReadAsync(MainPage* page);
    Platform::Task<> ShowWriteAsync(MainPage* page);
    Platform::Task<> ShowOptionsAsync(MainPage* page);
    Platform::Task<> ShowPortsAsync(MainPage* page);
    void Save(QWidget* widget);

    // Waits, looking every 50 ms, until the condition holds; fails after `timeout`.
    static Platform::Task<> WaitUntilAsync(std::function<bool()> condition,
                                           std::chrono::milliseconds timeout, std::string what);

    App& _app;
    std::string _view;
    std::string _file;
    std::string _port;
};

}  // namespace Varendal::Rfid::UI
