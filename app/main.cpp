// The process entry of the test application.
#include <QApplication>

#include "app/App.h"

namespace Varendal::Rfid::UI {

class Program {
  public:
    Program() = delete;

    static int Main(int argc, char** argv) {
        QApplication application(argc, argv);
        App app;
        app.OnLaunched();
        return application.exec();
    }
};

}  // namespace Varendal::Rfid::UI

int main(int argc, char** argv) {
    return Varendal::Rfid::UI::Program::Main(argc, argv);
}
