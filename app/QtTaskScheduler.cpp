#include "app/QtTaskScheduler.h"

#include <utility>

namespace Varendal::Rfid::UI {

QtTaskScheduler::QtTaskScheduler(QObject* parent) : QObject(parent), _currentScope(this) {}

QtTaskScheduler::~QtTaskScheduler() {
    std::deque<Action> dropped;
    {
        std::lock_guard guard(_lock);
        _closed = true;
        dropped.swap(_actions);
    }
    // The dropped actions' captures die here, outside the lock.
}

void QtTaskScheduler::Post(Action action) {
    std::lock_guard guard(_lock);
    if (_closed) {
        return;
    }
    _actions.push_back(std::move(action));
    if (!_runPosted) {
        _runPosted = true;
        // Invoked by name: the queued call carries no data of ours, so everything the GUI
        // thread reads was handed over under _lock. Posting under the lock keeps the
        // destructor from running between the check above and the post.
        QMetaObject::invokeMethod(this, "RunPending", Qt::QueuedConnection);
    }
}

void QtTaskScheduler::RunPending() {
    std::deque<Action> batch;
    {
        std::lock_guard guard(_lock);
        batch.swap(_actions);
        _runPosted = false;
    }
    // Actions posted while this batch runs go to the next round of the event loop, so a
    // chain of posts never starves painting and input.
    for (Action& action : batch) {
        RunAction(action);
        action = nullptr;
    }
}

}  // namespace Varendal::Rfid::UI
