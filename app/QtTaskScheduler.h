// QtTaskScheduler: the user-interface thread's task scheduler.
//
// Promises:
// - Construct it on the GUI thread (the thread running the Qt event loop);
//   it then is TaskScheduler::Current() on that thread for its whole life,
//   so waits started there resume there. Destroy it on the same thread, in
//   reverse order of construction when several exist.
// - Post() may be called from any thread and never blocks on the GUI
//   thread: actions are queued under a short lock and run one at a time, in
//   posting order, from the Qt event loop. A failure escaping an action goes
//   to the unhandled-failure hook; the scheduler runs on.
// - Actions still queued when the scheduler is destroyed, and actions posted
//   afterwards, are dropped without running.
#pragma once

#include <deque>
#include <mutex>

#include <QObject>

#include "platform/TaskScheduler.h"

namespace Varendal::Rfid::UI {

class QtTaskScheduler final : public QObject, public Platform::TaskScheduler {
    Q_OBJECT

  public:
    explicit QtTaskScheduler(QObject* parent = nullptr);
    ~QtTaskScheduler() override;

    void Post(Action action) override;

  private:
    // Runs every action queued so far; invoked through the event loop.
    Q_INVOKABLE void RunPending();

    CurrentScope _currentScope;
    std::mutex _lock;
    std::deque<Action> _actions;
    bool _runPosted = false;
    bool _closed = false;
};

}  // namespace Varendal::Rfid::UI
