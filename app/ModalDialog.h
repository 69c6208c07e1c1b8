// ModalDialog: the base of the application's dialogs, shown with open() and
// awaited, never with a nested event loop.
//
// Promises:
// - GUI thread only.
// - ShowAsync() opens the dialog window-modal and completes with the
//   dialog's result once it has finished; the Opened signal follows open().
// - A dialog never finishes while one of its handlers is still running: a
//   close requested meanwhile (by a handler, a button, Escape or the window's
//   close box) hides the dialog at once and finishes it when the last
//   running handler ends (a dialog may refuse such a close instead). So whoever awaited ShowAsync()
//   may delete the dialog as soon as it resumes; no handler resumes on a deleted dialog.
// - Handlers mark themselves running with an OperationScope held for their
//   whole body.
#pragma once

#include <optional>

#include <QDialog>

#include "platform/Task.h"
#include "platform/TaskCompletionSource.h"

namespace Varendal::Rfid::UI {

class ModalDialog : public QDialog {
    Q_OBJECT

  public:
    explicit ModalDialog(QWidget* parent = nullptr);
    ~ModalDialog() override;

    // Opens the dialog; the task completes with the result when it has finished.
    Platform::Task<int> ShowAsync();

    void done(int result) override;

    // True while at least one handler runs.
    bool IsBusy() const noexcept { return _runningOperations > 0; }

    // For an owner that is going: stops what the dialog runs where it can and
    // finishes it, rejected, as soon as its handlers have ended (whatever done()
    // would refuse).
    virtual void Abandon();

  signals:
    void Opened();

  protected:
    // Marks a handler as running for the scope's lifetime. Move-only.
    class OperationScope {
      public:
        explicit OperationScope(ModalDialog* dialog) noexcept;
        OperationScope(OperationScope&& other) noexcept;
        OperationScope& operator=(OperationScope&&) = delete;
        OperationScope(const OperationScope&) = delete;
        OperationScope& operator=(const OperationScope&) = delete;
        ~OperationScope();

      private:
        ModalDialog* _dialog;
    };

    OperationScope BeginOperation() noexcept { return OperationScope(this); }

    // Finishes at once, bypassing any override of done(); still deferred while busy.
    void Finish(int result);

  private:
    void EndOperation();

    int _runningOperations = 0;
    std::optional<int> _deferredResult;
    std::optional<Platform::TaskCompletionSource<int>> _finished;
};

}  // namespace Varendal::Rfid::UI
