/*
 * Puts errno values into French for operator messages and warnings. A private lookup yields a
 * fixed text or null, and the public function joins that text to the number, so a value without a
 * text still shows its number.
 */
#include "platform/SerialPortError.h"

#include <cerrno>

#include <fmt/format.h>

namespace Varendal::Platform {

namespace {

// The errors a serial line meets; the system's own texts are English.
const char* FrenchName(int errnoValue) {
    switch (errnoValue) {
        case EIO:
            return "erreur d'entrée-sortie";
        case ENXIO:
            return "périphérique absent";
        case ENODEV:
            return "périphérique inexistant";
        case ENOENT:
            return "fichier inexistant";
        case EBADF:
            return "descripteur invalide";
        case EACCES:
        case EPERM:
            return "accès refusé";
        case EBUSY:
            return "périphérique occupé";
        // On Linux EWOULDBLOCK equals EAGAIN, so a refused non-blocking call lands here too; a
        // second case label for it would not compile.
        case EAGAIN:
            return "ressource temporairement indisponible";
        case EINTR:
            return "appel interrompu";
        case EINVAL:
            return "argument invalide";
        case ENOTTY:
            return "pas un terminal";
        case EPIPE:
            return "liaison rompue";
        case ENOMEM:
            return "mémoire insuffisante";
        case ENOSPC:
            return "plus de place disponible";
        case ECANCELED:
            return "opération annulée";
        case ETIMEDOUT:
            return "délai dépassé";
        case EMFILE:
        case ENFILE:
            return "trop de fichiers ouverts";
        default:
            return nullptr;
    }
}

}  // namespace

std::string SystemErrorText(int errnoValue) {
    // The null test comes first because a null string must not reach fmt::format. On Linux, 2
    // (ENOENT) gives "erreur 2 : fichier inexistant".
    if (const char* name = FrenchName(errnoValue)) {
        return fmt::format("erreur {} : {}", errnoValue, name);
    }
    return fmt::format("erreur {}", errnoValue);
}

}  // namespace Varendal::Platform
