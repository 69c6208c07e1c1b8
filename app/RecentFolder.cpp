/*
 * Stores one folder path in QSettings when a file is chosen and offers it again while it is still
 * a directory, falling back to the documents folder and then home.
 */
#include "app/RecentFolder.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

namespace Varendal::Rfid::UI {

namespace {

const QString FolderKey = QStringLiteral("fichiers/dernierDossier");

class Settings final : public QSettings {
  public:
    Settings() : QSettings(QStringLiteral("Varendal"), QStringLiteral("Tagprobe")) {}
};

}  // namespace

QString RecentFolder::Folder() {
    QString remembered = Settings().value(FolderKey).toString();
    if (!remembered.isEmpty() && QFileInfo(remembered).isDir()) {
        return remembered;
    }
    QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (!documents.isEmpty() && QFileInfo(documents).isDir()) {
        return documents;
    }
    return QDir::homePath();
}

void RecentFolder::Remember(const QString& filePath) {
    // absolutePath() drops the file name, so "/a/b/x.csv" stores "/a/b".
    Settings().setValue(FolderKey, QFileInfo(filePath).absolutePath());
}

}  // namespace Varendal::Rfid::UI
