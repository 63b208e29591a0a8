#include "batch_image_generator/generator/run/scheduler.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "batch_image_generator/generator/run/error_rules.h"

namespace tk {

std::optional<int> Scheduler::Lane::claim_next() {
    std::unique_lock lock(scheduler_.mutex_);
    if (ahead_ < 0) {
        ahead_ = scheduler_.take_next(lock, false);
    }
    if (ahead_ < 0) {
        return std::nullopt;
    }
    return ahead_;
}

Scheduler::Scheduler(int items, int lanes, RequestGate& gate)
    : items_(items), lanes_(std::min(lanes, items)), gate_(gate) {}

int Scheduler::take_next(std::unique_lock<std::mutex>& lock, bool wait) {
    if (wait) {
        changed_.wait(lock, [&] {
            return gate_.closed() || !returned_.empty() || next_ < items_ || taken_ == 0;
        });
    }
    if (gate_.closed()) {
        return -1;
    }
    int position = -1;
    if (!returned_.empty()) {
        position = returned_.front();
        returned_.pop_front();
    } else if (next_ < items_) {
        position = next_++;
    } else {
        return -1;
    }
    ++taken_;
    return position;
}

void Scheduler::give_back(std::initializer_list<int> positions) {
    {
        std::lock_guard lock(mutex_);
        for (const int position : positions) {
            if (position >= 0) {
                returned_.push_back(position);
                --taken_;
            }
        }
        std::sort(returned_.begin(), returned_.end());
    }
    changed_.notify_all();
}

void Scheduler::done_with_one() {
    {
        std::lock_guard lock(mutex_);
        --taken_;
    }
    changed_.notify_all();
}

void Scheduler::run_lane(int number) {
    Lane lane(*this, number);
    bool stop = false;
    std::string error;
    try {
        while (gate_.acquire()) {
            // Gives the slot back however this item ends; a success lets one more in.
            GateSlot slot(gate_);
            lane.slot_ = &slot;
            (*before_take_)();
            int position = 0;
            {
                std::unique_lock lock(mutex_);
                if (lane.ahead_ >= 0) {
                    if (gate_.closed()) {
                        break;
                    }
                    position = std::exchange(lane.ahead_, -1);
                } else {
                    position = take_next(lock, false);
                    if (position < 0 && taken_ > 0 && !gate_.closed()) {
                        // Items held by other lanes may still come back: wait without a slot.
                        lock.unlock();
                        slot.release();
                        lock.lock();
                        position = take_next(lock, true);
                        if (position >= 0) {
                            lock.unlock();
                            const bool got_slot = slot.acquire();
                            lock.lock();
                            if (!got_slot) {
                                returned_.push_front(position);
                                --taken_;
                                changed_.notify_all();
                                position = -1;
                            }
                        }
                    }
                    if (position < 0) {
                        break;
                    }
                }
            }
            const ItemEnd end = (*work_)(lane, position);
            if (end == ItemEnd::given_back) {
                give_back({position});
                continue;
            }
            if (end == ItemEnd::not_started) {
                done_with_one();
                break;
            }
            if (end == ItemEnd::lane_set_aside) {
                give_back({position, std::exchange(lane.ahead_, -1)});
                break;
            }
            slot.succeeded = end == ItemEnd::succeeded;
            done_with_one();
        }
    } catch (const CancellationRequested&) {
        stop = true;
    } catch (const std::exception& e) {
        error = format_error(e);
    }
    lane.slot_ = nullptr;
    if (stop || !error.empty()) {
        gate_.close();
    }
    (*lane_ended_)(number);
    {
        std::lock_guard lock(mutex_);
        stopped_ = stopped_ || stop;
        if (error_.empty()) {
            error_ = error;
        }
    }
    changed_.notify_all();
}

void Scheduler::run(const Work& work, const std::function<void()>& before_take,
                    const std::function<void(int lane)>& lane_ended) {
    work_ = &work;
    before_take_ = &before_take;
    lane_ended_ = &lane_ended;
    std::vector<std::thread> workers;
    const auto join_all = [&] {
        for (std::thread& worker : workers) {
            worker.join();
        }
    };
    try {
        for (int lane = 1; lane < lanes_; ++lane) {
            workers.emplace_back([this, lane] { run_lane(lane); });
        }
        if (lanes_ > 0) {
            run_lane(0);
        }
    } catch (...) {
        {
            std::lock_guard lock(mutex_);
            gate_.close();
        }
        changed_.notify_all();
        join_all();
        throw;
    }
    join_all();
}

}  // namespace tk
