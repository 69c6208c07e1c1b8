// ScreenshotDriver: a documentation aid that drives the running application
// to one view, saves a picture of it and quits. It belongs to the
// tagprobe-screenshots tool, never to the shipped application.
//
// Views: "main" (connected, verbose, during an inventory), "dark-log" (the
// same under a dark palette, which the tool sets up before the App exists),
// "connection", "read", "write", "options" (that dialog), "ports" (the
// connection dialog with its port list open, after one connection),
// "read-field" and "write-field" (a field that is no number), "read-lost" (a
// read that a lost line ended: the reader must hang up during it) and
// "not-responding" (an inventory whose keep-alive poll fails: the reader
// must answer it too late). GUI
// thread only; it presses the page's own buttons, so the pictures show what
// an operator sees. A view that cannot be reached ends the application with
// exit code 2.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "platform/Task.h"

class QWidget;

namespace Varendal::Rfid::UI {

class App;
class MainPage;

class ScreenshotDriver {
  public:
    // True for the views above.
    static bool IsView(const std::string& view);

    // Starts from the event loop; `port` is the (simulated) reader's, or what the
    // connection view shows typed in.
    ScreenshotDriver(App& app, std::string view, std::string file, std::string port);

  private:
    Platform::Task<> RunAsync();
    Platform::Task<> ConnectAsync(MainPage* page);
    Platform::Task<> ShowMainAsync(MainPage* page);
    Platform::Task<> ShowReadAsync(MainPage* page);
    Platform::Task<> ShowWriteAsync(MainPage* page);
    Platform::Task<> ShowOptionsAsync(MainPage* page);
    Platform::Task<> ShowPortsAsync(MainPage* page);
    Platform::Task<> ShowReadFailureAsync(MainPage* page);
    Platform::Task<> ShowWriteFieldAsync(MainPage* page);
    Platform::Task<> ShowNotRespondingAsync(MainPage* page);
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
