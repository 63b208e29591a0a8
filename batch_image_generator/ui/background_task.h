#pragma once
// Work that runs off the UI thread, on a QThread of its own, and hands its answer back on the
// UI thread.

#include <QObject>
#include <QPointer>
#include <QThread>

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace tk::ui {

// Runs `work` on a thread of its own and, once it has returned, calls `done` with its result on
// `receiver`'s thread through the receiver's event loop. The thread deletes itself when it
// ends; it never holds the program open, and when `receiver` is gone first the answer is dropped.
// `work` owns copies of what it needs: it must not touch the receiver.
template <typename Work, typename Done>
void run_in_background(QObject* receiver, Work work, Done done) {
    using Result = std::invoke_result_t<Work&>;
    auto result = std::make_shared<std::optional<Result>>();
    QThread* thread =
        QThread::create([work = std::move(work), result]() mutable { result->emplace(work()); });
    // The answer first; the thread is then deleted by the receiver, or on its own when the
    // receiver is gone.
    QObject::connect(
        thread, &QThread::finished, receiver,
        [result, done = std::move(done), finished = QPointer<QThread>(thread)]() mutable {
            if (finished) {
                finished->wait();
                delete finished;
            }
            if (*result) {
                done(std::move(**result));
            }
        },
        Qt::QueuedConnection);
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
}

}  // namespace tk::ui
