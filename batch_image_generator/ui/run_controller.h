#pragma once
// The batch worker of the window: the thread a run or a collection runs on, and the path by
// which its events reach the UI thread.

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

#include "batch_image_generator/generator/run/events.h"

class QThread;

namespace tk::ui {

class RunController : public QObject {
    Q_OBJECT
  public:
    explicit RunController(QObject* parent = nullptr);
    ~RunController() override;

    // The callback a BatchGenerator reports through. Safe to call from any thread, also after
    // the controller is gone (the event is then dropped); each event becomes one event_arrived
    // on the UI thread, in the order they were reported.
    EventCallback event_sink() const;

    // Runs `work` (a runner's run or collection) on the worker thread. Should it throw anyway, a
    // run_finished with its message is reported, so the window never waits forever. A previous
    // worker that has reported run_finished is waited for first.
    void start(std::function<void()> work);

    // True while a worker thread has been started and not yet waited for after run_finished.
    bool has_worker() const;

  signals:
    void event_arrived(const tk::Event& event);

  private:
    // Where the worker's events go: this controller while it lives, shared with every callback.
    struct Target;

    void _relay(const Event& event);

    std::shared_ptr<Target> target_;
    QPointer<QThread> worker_;
};

}  // namespace tk::ui
