#include "app/Startup.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QString>
#include <QStringList>

namespace Varendal::Rfid::UI {

namespace {

constexpr const char* kNoDisplay =
    "tagprobe : aucun affichage n'est disponible ; lancez-le dans une session graphique "
    "(DISPLAY ou WAYLAND_DISPLAY) ou sous « xvfb-run -a tagprobe ».";

// Qt's messages while the QApplication is being made, held back: Qt gives up without a
// display by a fatal message, which becomes the one line above; otherwise they are passed
// on as they came.
class StartupMessages {
  public:
    StartupMessages() : _previous(qInstallMessageHandler(&Handle)) {}
    ~StartupMessages() {
        qInstallMessageHandler(_previous);
        std::vector<Held> held;
        {
            std::lock_guard lock(Lock());
            held.swap(HeldMessages());
        }
        if (_previous == nullptr) {
            return;  // Qt 6 hands back its default handler; nothing to pass on to otherwise
        }
        for (const Held& message : held) {
            QMessageLogContext context(message.File.c_str(), message.Line, message.Function.c_str(),
                                       message.Category.c_str());
            _previous(message.Type, context, message.Text);
        }
    }
    StartupMessages(const StartupMessages&) = delete;
    StartupMessages& operator=(const StartupMessages&) = delete;

  private:
    struct Held {
        QtMsgType Type;
        std::string File;
        int Line;
        std::string Function;
        std::string Category;
        QString Text;
    };

    static std::mutex& Lock() {
        static std::mutex lock;
        return lock;
    }
    static std::vector<Held>& HeldMessages() {
        static std::vector<Held> held;
        return held;
    }
    static std::string Copy(const char* text) { return text != nullptr ? text : ""; }

    static void Handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
        if (type == QtFatalMsg) {
            std::fprintf(stderr, "%s\n", kNoDisplay);
            std::fflush(stderr);
            std::_Exit(EXIT_FAILURE);
        }
        std::lock_guard lock(Lock());
        HeldMessages().push_back({type, Copy(context.file), context.line, Copy(context.function),
                                  Copy(context.category), text});
    }

    QtMessageHandler _previous;
};

void SetMetadata() {
    QCoreApplication::setApplicationName(QStringLiteral("tagprobe"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TAGPROBE_VERSION));
    QGuiApplication::setDesktopFileName(QStringLiteral("tagprobe"));
}

void DescribeOptions(QCommandLineParser& parser) {
    parser.setApplicationDescription(
        QStringLiteral("Application de test du lecteur RFID AT188 sur un port série."));
    // So that Qt's own options (-platform, -reverse, ...) never read as -v or -h.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addHelpOption();
    parser.addVersionOption();
}

// Help and the version without a display: answered before the QApplication exists, when
// nothing but our own options is on the command line.
void AnswerInformationOptions(int& argc, char** argv) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        arguments << QString::fromLocal8Bit(argv[i]);
    }
    QCommandLineParser parser;
    DescribeOptions(parser);
    if (!parser.parse(arguments)) {
        return;  // Qt's options, or a mistake: decided once the QApplication has taken its own
    }
    if (parser.isSet(QStringLiteral("version")) || parser.isSet(QStringLiteral("help")) ||
        parser.isSet(QStringLiteral("help-all"))) {
        QCoreApplication core(argc, argv);
        parser.process(core);  // prints and ends the process
    }
}

}  // namespace

std::unique_ptr<QApplication> Startup::CreateApplication(int& argc, char** argv) {
    SetMetadata();
    AnswerInformationOptions(argc, argv);
    std::unique_ptr<QApplication> application;
    {
        StartupMessages messages;
        application = std::make_unique<QApplication>(argc, argv);
    }
    QCommandLineParser parser;
    DescribeOptions(parser);
    parser.process(*application);  // help, version or a refusal end the process
    SetIdentity();
    return application;
}

void Startup::SetIdentity() {
    SetMetadata();
    QGuiApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("tagprobe"),
                                                    QIcon(QStringLiteral(":/icons/tagprobe.svg"))));
}

}  // namespace Varendal::Rfid::UI
