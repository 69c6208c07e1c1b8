/*
 * Lets a coroutine await a dialog without a nested event loop. ShowAsync hands out a task that the
 * finished signal completes. Closing goes through Finish, which hides a busy dialog and stores the
 * result until the last OperationScope ends.
 */
#include "app/ModalDialog.h"

#include <utility>

namespace Varendal::Rfid::UI {

ModalDialog::ModalDialog(QWidget* parent) : QDialog(parent) {
    connect(this, &QDialog::finished, this, [this](int result) {
        if (_finished) {
            auto finished = std::move(*_finished);
            _finished.reset();
            // The awaiting handler resumes through its scheduler, after this signal.
            finished.TrySetResult(result);
        }
    });
}

ModalDialog::~ModalDialog() = default;

Platform::Task<int> ModalDialog::ShowAsync() {
    _finished.emplace();
    // Taken before opening, because finishing resets _finished.
    Platform::Task<int> task = _finished->GetTask();
    open();
    emit Opened();
    return task;
}

void ModalDialog::done(int result) {
    Finish(result);
}

void ModalDialog::Abandon() {
    Finish(QDialog::Rejected);
}

void ModalDialog::Finish(int result) {
    if (_runningOperations > 0) {
        // A later request while busy replaces the earlier result.
        _deferredResult = result;
        hide();
        return;
    }
    QDialog::done(result);
}

ModalDialog::OperationScope::OperationScope(ModalDialog* dialog) noexcept : _dialog(dialog) {
    ++_dialog->_runningOperations;
}

ModalDialog::OperationScope::OperationScope(OperationScope&& other) noexcept
    : _dialog(std::exchange(other._dialog, nullptr)) {}

ModalDialog::OperationScope::~OperationScope() {
    // A moved-from scope holds null, so each operation is counted down once.
    if (_dialog != nullptr) {
        _dialog->EndOperation();
    }
}

void ModalDialog::EndOperation() {
    if (--_runningOperations == 0 && _deferredResult) {
        int result = *_deferredResult;
        _deferredResult.reset();
        QDialog::done(result);
    }
}

}  // namespace Varendal::Rfid::UI
