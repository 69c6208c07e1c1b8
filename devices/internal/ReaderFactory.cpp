/*
 * Picks the driver for a reader type: a set hook answers for every type, otherwise only AT188
 * yields one.
 */
#include "devices/internal/ReaderFactory.h"

#include <mutex>

#include "devices/internal/at188/AT188Reader.h"
#include "platform/Errors.h"

namespace Varendal::Rfid::Devices::Internal {

namespace {

std::mutex& HookLock() {
    static std::mutex lock;
    return lock;
}

ReaderFactory::CreateHook& Hook() {
    static ReaderFactory::CreateHook hook;
    return hook;
}

}  // namespace

std::shared_ptr<IReader> ReaderFactory::CreateReader(RfidReaderType type) {
    CreateHook hook;
    {
        // The hook is copied under the lock but called after its release: one that calls back into
        // this class would otherwise deadlock on the non-recursive mutex.
        std::lock_guard guard(HookLock());
        hook = Hook();
    }
    if (hook) {
        return hook(type);
    }
    if (type == RfidReaderType::AT188) {
        return AT188::AT188Reader::Create();
    }
    throw Platform::NotSupportedError("");
}

void ReaderFactory::SetCreateHookForTests(CreateHook hook) {
    std::lock_guard guard(HookLock());
    Hook() = std::move(hook);
}

}  // namespace Varendal::Rfid::Devices::Internal
