// The process entry of the test application.
#include <memory>

#include <QApplication>

#include "app/App.h"
#include "app/Startup.h"

namespace Varendal::Rfid::UI {

// Starts the GUI in a fixed order: the QApplication exists before App and, since locals are
// destroyed in reverse, outlives it; the result of exec() becomes the process's exit code.
class Program {
  public:
    Program() = delete;

    static int Main(int argc, char** argv) {
        std::unique_ptr<QApplication> application = Startup::CreateApplication(argc, argv);
        App app;
        app.QuitOnTerminationSignals();
        app.OnLaunched();
        return application->exec();
    }
};

}  // namespace Varendal::Rfid::UI

int main(int argc, char** argv) {
    return Varendal::Rfid::UI::Program::Main(argc, argv);
}
