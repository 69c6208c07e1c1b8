// QtTextsTranslator: French for the few texts of Qt's own dialogs that Qt's
// French catalogue lacks (the file dialog's "Folder", "Drive", "Shortcut" and "Unknown"
// file types, whose context Qt renamed after its translators last caught up).
//
// Promises:
// - translate() gives the French text for those texts only, an empty string
//   (no translation) for anything else, so that installed before Qt's own
//   catalogue it only fills the catalogue's gaps.
#pragma once

#include <QTranslator>

namespace Varendal::Rfid::UI {

class QtTextsTranslator final : public QTranslator {
    Q_OBJECT

  public:
    using QTranslator::QTranslator;

    QString translate(const char* context, const char* sourceText,
                      const char* disambiguation = nullptr, int n = -1) const override;
    bool isEmpty() const override { return false; }
};

}  // namespace Varendal::Rfid::UI
