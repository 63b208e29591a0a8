#include "batch_image_generator/ui/run_controller.h"

#include <QThread>

#include <exception>
#include <utility>
#include <variant>

namespace tk::ui {

RunController::RunController(QObject* parent)
    : QObject(parent),
      // Deleted on the UI thread, whichever side lets go of it last.
      relay_(new EventRelay, [](EventRelay* relay) { relay->deleteLater(); }) {
    setObjectName(QStringLiteral("run_controller"));
    connect(relay_.get(), &EventRelay::arrived, this, &RunController::_relay);
}

RunController::~RunController() = default;

EventCallback RunController::event_sink() const {
    return [relay = relay_](Event event) {
        // Queued calls to one object run in the order they were posted.
        QMetaObject::invokeMethod(
            relay.get(),
            [target = relay.get(), event = std::move(event)] { emit target->arrived(event); },
            Qt::QueuedConnection);
    };
}

void RunController::start(std::function<void()> work) {
    if (worker_) {
        // The previous worker has delivered run_finished and is only unwinding.
        worker_->wait();
    }
    QThread* thread = QThread::create([work = std::move(work), sink = event_sink()]() mutable {
        // The work (and the runner it holds, with its lock on the output folder's records) ends
        // here on the worker, before the thread does.
        std::function<void()> task = std::move(work);
        try {
            task();
        } catch (const std::exception& error) {
            RunFinishedEvent finished;
            finished.error = error.what();
            sink(std::move(finished));
        }
    });
    // Not a child of the window: a worker outlives a window closed mid-batch and ends on its own.
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    worker_ = thread;
    thread->start();
}

bool RunController::has_worker() const {
    return worker_ != nullptr;
}

void RunController::_relay(const Event& event) {
    if (std::holds_alternative<RunFinishedEvent>(event) && worker_) {
        // run_finished is the worker's last act; waiting lets it unwind.
        worker_->wait();
        worker_ = nullptr;
    }
    emit event_arrived(event);
}

}  // namespace tk::ui
