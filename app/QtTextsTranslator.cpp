#include "app/QtTextsTranslator.h"

#include <cstring>

namespace Varendal::Rfid::UI {

namespace {

struct Text {
    const char* Context;
    const char* Source;
    const char* French;
};

// Qt's file-system model names a row's type through these.
constexpr Text Texts[] = {
    {"QAbstractFileIconProvider", "Folder", "Dossier"},
    {"QAbstractFileIconProvider", "Drive", "Lecteur"},
    {"QAbstractFileIconProvider", "Shortcut", "Raccourci"},
    {"QAbstractFileIconProvider", "Unknown", "Inconnu"},
};

}  // namespace

QString QtTextsTranslator::translate(const char* context, const char* sourceText,
                                     const char* /*disambiguation*/, int /*n*/) const {
    if (context == nullptr || sourceText == nullptr) {
        return {};
    }
    for (const Text& text : Texts) {
        if (std::strcmp(context, text.Context) == 0 && std::strcmp(sourceText, text.Source) == 0) {
            return QString::fromUtf8(text.French);
        }
    }
    return {};
}

}  // namespace Varendal::Rfid::UI
