#include "batch_image_generator/ui/run_controller.h"

#include <QThread>

#include <exception>
#include <mutex>
#include <utility>
#include <variant>

namespace tk::ui {

struct RunController::Target {
    std::mutex mutex;
    RunController* controller = nullptr;
};

RunController::RunController(QObject* parent)
    : QObject(parent), target_(std::make_shared<Target>()) {
    setObjectName(QStringLiteral("run_controller"));
    target_->controller = this;
}

RunController::~RunController() {
    // From here on no callback posts to this object; the calls it posted before are removed
    // with it. A worker still running ends on its own.
    std::lock_guard lock(target_->mutex);
    target_->controller = nullptr;
}

EventCallback RunController::event_sink() const {
    return [target = target_](Event event) {
        std::lock_guard lock(target->mutex);
        if (RunController* controller = target->controller) {
            // Queued calls to one object run in the order they were posted.
            QMetaObject::invokeMethod(
                controller, [controller, event = std::move(event)] { controller->_relay(event); },
                Qt::QueuedConnection);
        }
    };
}

void RunController::start(std::function<void()> work) {
    if (worker_) {
        // The previous worker has delivered run_finished and is only unwinding.
        worker_->wait();
        delete worker_;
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
        delete worker_;
    }
    emit event_arrived(event);
}

}  // namespace tk::ui
