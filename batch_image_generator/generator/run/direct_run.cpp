#include "batch_image_generator/generator/run/direct_run.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

#include "batch_image_generator/generator/run/error_rules.h"
#include "batch_image_generator/generator/run/item_attempts.h"
#include "batch_image_generator/generator/run/request_gate.h"
#include "batch_image_generator/generator/run/scheduler.h"

namespace tk {
namespace {

// The run's gate, known to every part of the run while its lanes run.
class GateInUse {
  public:
    GateInUse(RunContext& context, RequestGate& gate) : context_(context) {
        context_.set_gate(&gate);
    }
    ~GateInUse() { context_.set_gate(nullptr); }
    GateInUse(const GateInUse&) = delete;
    GateInUse& operator=(const GateInUse&) = delete;

  private:
    RunContext& context_;
};

}  // namespace

DirectRun::DirectRun(RunContext& context, ProviderSession& session, OutputPaths& paths,
                     ResultRecorder& recorder, std::string run_id, int max_retries)
    : context_(context),
      session_(session),
      paths_(paths),
      recorder_(recorder),
      run_id_(std::move(run_id)),
      max_retries_(max_retries) {}

void DirectRun::run(const PromptItems& items, std::vector<PlannedRunItem>& planned,
                    RunFinishedEvent& finished) {
    const int total = static_cast<int>(items.size());
    RequestGate gate(std::max(session_.lanes(), 1), context_.monotonic_clock());
    ItemAttempts attempts(context_, session_, paths_, run_id_, max_retries_);
    Scheduler scheduler(total, session_.lanes(), gate);

    const auto planned_item = [&](int position) -> std::optional<PlannedItem> {
        const PlannedRunItem& ready = planned[static_cast<std::size_t>(position)];
        if (!ready.plan) {
            return std::nullopt;
        }
        return PlannedItem{position + 1, items[static_cast<std::size_t>(position)].get(),
                           &*ready.plan};
    };

    const Scheduler::Work work = [&](Scheduler::Lane& lane, int position) {
        context_.check_cancel();
        const int index = position + 1;
        const PromptItemPtr& item_ptr = items[static_cast<std::size_t>(position)];
        const PromptItem& item = *item_ptr;
        PlannedRunItem& ready = planned[static_cast<std::size_t>(position)];
        const std::function<std::optional<PlannedItem>()> claim_next =
            [&]() -> std::optional<PlannedItem> {
            const std::optional<int> next = lane.claim_next();
            return next ? planned_item(*next) : std::nullopt;
        };
        ResultEntry entry;
        std::unique_ptr<NewFileWriter> media_file;
        if (ready.failure) {
            entry = std::move(*ready.failure);
        } else {
            context_.emit(ItemStartedEvent{index, total, std::string(item.prompt),
                                           ready.plan->filename, ready.plan->generation_mode});
            try {
                entry = attempts.run(item, index, *ready.plan, lane.number(), claim_next,
                                     media_file, lane.slot());
            } catch (const CancellationRequested&) {
                throw;
            } catch (const ItemGivenBack&) {
                // It starts afresh on whichever lane takes it next.
                session_.item_ended(lane.number(), index);
                return Scheduler::ItemEnd::given_back;
            } catch (const NothingSent&) {
                session_.item_ended(lane.number(), index);
                return Scheduler::ItemEnd::not_started;
            } catch (const LaneSetAside&) {
                // This lane takes nothing more; its items go to the others.
                return Scheduler::ItemEnd::lane_set_aside;
            } catch (const std::exception& e) {
                // Its folder could not be made again: a failure under its planned name.
                entry = failure_before_attempts(run_id_, item, index, *ready.plan, format_error(e),
                                                context_.utc_clock());
            }
        }
        session_.item_ended(lane.number(), index);
        const bool succeeded = entry.status == EntryStatus::success;
        if (!succeeded && is_account_blocking_error_message(entry.error)) {
            // The account cannot pay: this worker takes nothing new, nor does any other, from
            // now on, even before the entry is recorded.
            gate.close();
        }
        recorder_.record(std::move(entry), index, total, item_ptr, finished, media_file.get());
        return succeeded ? Scheduler::ItemEnd::succeeded : Scheduler::ItemEnd::failed;
    };

    {
        GateInUse in_use(context_, gate);
        scheduler.run(
            work, [&] { attempts.wait_out_rate_limit(); },
            [&](int lane) {
                // Nothing new is to start on this lane: what it queued ahead is withdrawn.
                session_.withdraw_queued(lane);
            });
    }
    // Folders made at planning for items that never ran are not left behind empty.
    paths_.remove_empty_created_folders();
    // A write failure that every item would meet ends the batch as an account that cannot pay
    // does.
    finished.cancelled =
        finished.cancelled || scheduler.stopped() || !attempts.write_stop().empty();
    if (finished.error.empty()) {
        finished.error = scheduler.error();
    }
}

}  // namespace tk
