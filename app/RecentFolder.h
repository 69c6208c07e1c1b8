// RecentFolder: the folder the application's file dialogs open in, the last
// one a file was chosen in, remembered in the application's settings
// (Varendal/Tagprobe, key "fichiers/dernierDossier") across runs.
//
// GUI thread only. Without a remembered folder, or when it no longer exists,
// the user's documents folder (else the home folder) is used, never the
// working directory.
#pragma once

#include <QString>

namespace Varendal::Rfid::UI {

class RecentFolder {
  public:
    RecentFolder() = delete;

    // The folder to open a file dialog in.
    static QString Folder();
    // Remembers the folder of `filePath`.
    static void Remember(const QString& filePath);
};

}  // namespace Varendal::Rfid::UI
