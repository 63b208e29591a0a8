#include "batch_image_generator/generator/run/half_price_run.h"

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include "batch_image_generator/generator/providers/provider.h"
#include "batch_image_generator/generator/records/recorded_entries.h"
#include "batch_image_generator/generator/records/utc_time.h"
#include "batch_image_generator/generator/run/error_rules.h"
#include "batch_image_generator/support/files.h"

namespace tk {
namespace {

// Consecutive failed looks at the batches (the service or the network failing) before the run
// gives up following them; the batches go on at the service all the same.
constexpr int MAX_FAILED_LOOKS = 10;

// The metadata key that names a run's batch at the service, so that a batch created by a
// process that died before it could write the batch's id down is found again.
constexpr std::string_view PART_METADATA_KEY = "tk_batch";

std::string part_tag(const std::string& run_id, std::size_t part) {
    return run_id + "/" + std::to_string(part + 1);
}

std::string counts_text(const BatchState& state) {
    std::string text =
        std::to_string(state.completed) + " of " + std::to_string(state.total) + " done";
    if (state.failed > 0) {
        text += ", " + std::to_string(state.failed) + " failed";
    }
    return text;
}

// Why an item of an ended batch has no result line.
std::string missing_result_reason(const BatchState& state) {
    if (state.status == "failed") {
        return "The OpenAI batch " + state.id + " failed" +
               (state.errors.empty() ? std::string(".") : ": " + state.errors);
    }
    if (state.status == "expired") {
        return "The OpenAI batch " + state.id +
               " expired (24 hours) before this request ran; nothing was charged for it.";
    }
    if (state.status == "cancelled") {
        return "The OpenAI batch " + state.id +
               " was cancelled before this request ran; nothing was charged for it.";
    }
    return "The OpenAI batch " + state.id + " returned no result for this request.";
}

}  // namespace

HalfPriceRun::HalfPriceRun(const RunContext& context, HalfPriceService* service, OutputPaths& paths,
                           ResultRecorder& recorder, std::filesystem::path output_folder,
                           double poll_interval_seconds, CancelFlagPtr cancel_batches_at_service)
    : context_(context),
      service_(service),
      paths_(paths),
      recorder_(recorder),
      output_folder_(std::move(output_folder)),
      poll_interval_seconds_(poll_interval_seconds),
      cancel_batches_at_service_(std::move(cancel_batches_at_service)) {}

void HalfPriceRun::run(const std::string& run_id, const RunSettings& settings,
                       const PromptItems& items, std::vector<PlannedRunItem>& planned,
                       RunFinishedEvent& finished) {
    if (service_ == nullptr) {  // the checks before the run refuse such a run
        throw ProviderError("OpenAI client is not available for the batch.");
    }
    const int total = static_cast<int>(items.size());
    PendingBatch pending;
    pending.run_id = run_id;
    pending.created_at = format_utc_iso(context_.utc_clock()());
    pending.total_items = total;
    std::vector<PromptItemPtr> item_ptrs;
    for (std::size_t position = 0; position < items.size(); ++position) {
        const int index = static_cast<int>(position) + 1;
        PlannedRunItem& slot = planned[position];
        if (slot.failure) {
            // Failed at planning: recorded now, in turn, as a direct run records it.
            if (!recorder_.record(std::move(*slot.failure), index, total, items[position],
                                  finished)) {
                return;
            }
            continue;
        }
        PendingBatchItem item;
        item.custom_id = run_id + "-" + std::to_string(index);
        item.index = index;
        item.item = *items[position];
        item.plan = *slot.plan;
        // Kept relative to the output folder: a later collection may name the folder another
        // way (from another working folder, or after the folder was moved).
        item.plan.output_path = slot.plan->output_path.lexically_relative(output_folder_);
        if (item.plan.output_path.empty() || *item.plan.output_path.begin() == "..") {
            item.plan.output_path = slot.plan->output_path;
        }
        item.body = service_->request_body(*slot.plan, settings.output_compression);
        pending.items.push_back(std::move(item));
        item_ptrs.push_back(items[position]);
    }
    if (pending.items.empty()) {
        return;
    }
    std::vector<std::uint64_t> sizes;
    for (const PendingBatchItem& item : pending.items) {
        sizes.push_back(service_->request_line(item.custom_id, item.body).size());
    }
    std::size_t at = 0;
    for (const std::size_t count : service_->split(sizes)) {
        for (std::size_t i = 0; i < count; ++i) {
            pending.items[at++].part = static_cast<int>(pending.batch_ids.size());
        }
        pending.batch_ids.emplace_back();
    }
    // Written before anything is sent: whatever happens next, a later run finds the batch.
    save_pending_batch(output_folder_, pending);
    std::set<int> recorded;
    try {
        // An answer that blocks the account ends a direct run; here everything was sent
        // already, so every result is still recorded and the run ends as it would.
        const bool cancelled = finished.cancelled;
        follow_and_collect(pending, item_ptrs, recorded, finished, false, false);
        finished.cancelled = cancelled;
    } catch (const CancellationRequested&) {
        throw;
    } catch (const FileWriteError&) {
        throw;
    } catch (const std::exception& e) {
        const bool none_created = std::all_of(pending.batch_ids.begin(), pending.batch_ids.end(),
                                              [](const std::string& id) { return id.empty(); });
        if (none_created &&
            (!is_transient_error(e) || is_account_blocking_error_message(format_error(e)))) {
            // The service refused the requests before any batch existed (an unknown model, a
            // key or an account that cannot pay): nothing runs there, and each item fails as
            // a direct request refused alike would.
            const std::string error = format_error(e);
            for (std::size_t i = 0; i < pending.items.size(); ++i) {
                const PendingBatchItem& item = pending.items[i];
                if (!recorder_.record(build_result_entry(run_id, item.item, item.index, item.plan,
                                                         output_folder_ / item.plan.output_path,
                                                         EntryStatus::failure, 1, error, {}, {},
                                                         context_.utc_clock()),
                                      item.index, total, item_ptrs[i], finished) &&
                    !finished.error.empty()) {
                    return;
                }
            }
            remove_pending_batch(output_folder_, run_id);
            return;
        }
        // The service or the network failed while the batches were followed or collected:
        // they go on at the service, and their record stays for a later collection.
        context_.emit(RunNoticeEvent{"Could not follow the OpenAI batch: " + format_error(e) +
                                     " Its results stay with the service for 30 days: collect them "
                                     "later from this output folder."});
        finished.cancelled = true;
    }
}

void HalfPriceRun::collect(const std::filesystem::path& pending_record, bool cancel_at_service) {
    RunFinishedEvent finished;
    PendingBatch pending;
    try {
        pending = load_pending_batch(pending_record);
    } catch (const std::exception& e) {
        finished.refused = e.what();
        context_.emit(std::move(finished));
        return;
    }
    finished.run_id = pending.run_id;
    context_.emit(RunStartedEvent{pending.total_items, pending.run_id, Provider::openai,
                                  GenerationMode::image});
    // What an earlier collection (or the run itself) recorded is neither written nor counted
    // again; the run's earlier entries count in its summary.
    std::set<int> recorded;
    for (const ResultEntry& entry : read_recorded_entries(output_folder_)) {
        if (entry.run_id != pending.run_id) {
            continue;
        }
        recorded.insert(entry.index);
        if (entry.status == EntryStatus::success) {
            ++finished.successes;
        } else {
            ++finished.failures;
        }
    }
    std::vector<PromptItemPtr> item_ptrs;
    for (const PendingBatchItem& item : pending.items) {
        item_ptrs.push_back(std::make_shared<const PromptItem>(item.item));
    }
    paths_.reset();
    bool ended = false;
    try {
        follow_and_collect(pending, item_ptrs, recorded, finished, true, cancel_at_service);
        finished.cancelled = false;
        ended = finished.error.empty();
    } catch (const CancellationRequested&) {
        finished.cancelled = true;
    } catch (const FileWriteError& e) {
        finished.error = format_error(e);
    } catch (const std::exception& e) {
        context_.emit(RunNoticeEvent{"Could not collect the OpenAI batch: " + format_error(e) +
                                     " Its record stays; collect again later."});
        finished.cancelled = true;
    }
    if (ended) {
        try {
            RunFinish fields;
            fields.finished_at = format_utc_iso(context_.utc_clock()());
            fields.status = finished.cancelled ? RunStatus::cancelled : RunStatus::completed;
            fields.summary = {finished.successes, finished.failures, finished.cancelled};
            recorder_.finish_run(pending.run_id, fields);
        } catch (const std::exception& e) {
            finished.error = format_error(e);
        }
    }
    context_.emit(std::move(finished));
}

void HalfPriceRun::follow_and_collect(PendingBatch& pending,
                                      const std::vector<PromptItemPtr>& item_ptrs,
                                      std::set<int>& recorded, RunFinishedEvent& finished,
                                      bool look_up_lost, bool cancel_at_service) {
    if (service_ == nullptr) {
        throw ProviderError("OpenAI client is not available for the batch.");
    }
    HalfPriceService& service = *service_;
    const int total = pending.total_items;
    std::vector<BatchState> states(pending.batch_ids.size());

    // Every part gets its batch: found again at the service, or created now.
    for (std::size_t part = 0; part < pending.batch_ids.size(); ++part) {
        if (!pending.batch_ids[part].empty()) {
            continue;
        }
        context_.check_cancel();
        const std::string tag = part_tag(pending.run_id, part);
        std::optional<BatchState> found;
        if (look_up_lost) {
            found = service.find(PART_METADATA_KEY, tag);
        }
        if (!found) {
            std::vector<std::string> lines;
            for (const PendingBatchItem& item : pending.items) {
                if (item.part == static_cast<int>(part)) {
                    lines.push_back(service.request_line(item.custom_id, item.body));
                }
            }
            found =
                service.submit(lines, pending.run_id + "-" + std::to_string(part + 1) + ".jsonl",
                               Json{{PART_METADATA_KEY, tag}});
            context_.emit(RunNoticeEvent{"Sent " + std::to_string(lines.size()) +
                                         " request(s) as the OpenAI batch " + found->id +
                                         " at half price; results within 24 hours."});
        }
        pending.batch_ids[part] = found->id;
        states[part] = *found;
        save_pending_batch(output_folder_, pending);
    }
    if (cancel_at_service) {
        for (const std::string& id : pending.batch_ids) {
            try {
                service.cancel(id);
                context_.emit(RunNoticeEvent{"Asked OpenAI to cancel the batch " + id +
                                             "; what finished is still collected (and paid)."});
            } catch (const std::exception& e) {
                if (!service.ended_already(e)) {
                    throw;
                }
            }
        }
    }

    // Followed until every batch has ended.
    std::vector<std::string> last_status(states.size());
    int failed_looks = 0;
    try {
        for (;;) {
            context_.check_cancel();
            bool all_ended = true;
            try {
                for (std::size_t part = 0; part < states.size(); ++part) {
                    if (!states[part].ended()) {
                        states[part] = service.look(pending.batch_ids[part]);
                    }
                }
                failed_looks = 0;
            } catch (const CancellationRequested&) {
                throw;
            } catch (const std::exception& e) {
                if (!is_transient_error(e) || ++failed_looks >= MAX_FAILED_LOOKS) {
                    throw;
                }
                context_.emit(RunNoticeEvent{"Could not look at the OpenAI batch (" +
                                             format_error(e) + "); trying again."});
                context_.sleep_with_cancel(poll_interval_seconds_);
                continue;
            }
            BatchStatusEvent status;
            for (std::size_t part = 0; part < states.size(); ++part) {
                const BatchState& state = states[part];
                status.batch_id += (part > 0 ? ", " : "") + state.id;
                status.total += static_cast<int>(state.total);
                status.completed += static_cast<int>(state.completed);
                status.failed += static_cast<int>(state.failed);
                if (status.status.empty() && !state.ended()) {
                    status.status = state.status;
                }
                all_ended = all_ended && state.ended();
                if (state.status != last_status[part]) {
                    last_status[part] = state.status;
                    context_.emit(RunNoticeEvent{"OpenAI batch " + state.id + ": " + state.status +
                                                 " (" + counts_text(state) + ")."});
                }
            }
            if (status.status.empty()) {
                status.status = states.back().status;
            }
            context_.emit(std::move(status));
            if (all_ended) {
                break;
            }
            context_.sleep_with_cancel(poll_interval_seconds_);
        }
    } catch (const CancellationRequested&) {
        const bool cancel = cancel_batches_at_service_ && cancel_batches_at_service_->is_set();
        if (cancel) {
            // The stop ends transfers at once; these requests are sent without it.
            const std::unique_ptr<HalfPriceService> canceller = service.ignoring_stop();
            for (std::size_t part = 0; part < states.size(); ++part) {
                if (states[part].ended()) {
                    continue;
                }
                try {
                    canceller->cancel(pending.batch_ids[part]);
                } catch (const std::exception& e) {
                    context_.emit(RunNoticeEvent{"Could not cancel the OpenAI batch " +
                                                 pending.batch_ids[part] + ": " + format_error(e)});
                }
            }
            context_.emit(
                RunNoticeEvent{"Asked OpenAI to cancel the batch; what finished is still paid. "
                               "Collect it from this output folder to record those results."});
        } else {
            context_.emit(
                RunNoticeEvent{"The OpenAI batch keeps running at the service (results within "
                               "24 hours). Collect it later from this output folder."});
        }
        throw;
    }

    // Every result line becomes its item's file and entry, once.
    std::map<std::string, std::size_t> by_custom_id;
    for (std::size_t i = 0; i < pending.items.size(); ++i) {
        by_custom_id.emplace(pending.items[i].custom_id, i);
    }
    const auto record = [&](std::size_t i, ResultEntry entry, NewFileWriter* file) {
        const PendingBatchItem& item = pending.items[i];
        recorded.insert(item.index);
        recorder_.record(std::move(entry), item.index, total, item_ptrs[i], finished, file);
        if (!finished.error.empty()) {
            throw FileWriteError(finished.error);
        }
    };
    for (std::size_t part = 0; part < states.size(); ++part) {
        const BatchState& state = states[part];
        for (const std::string& file_id : {state.output_file_id, state.error_file_id}) {
            if (file_id.empty()) {
                continue;
            }
            service.read_results(file_id, [&](const BatchResult& result) {
                const auto found = by_custom_id.find(result.custom_id);
                if (found == by_custom_id.end() ||
                    recorded.contains(pending.items[found->second].index)) {
                    return;
                }
                const PendingBatchItem& item = pending.items[found->second];
                const std::filesystem::path path = output_folder_ / item.plan.output_path;
                std::string error = result.error;
                if (error.empty()) {
                    try {
                        BatchImage image = service.read_image(result.body);
                        paths_.prepare_item_folder(path);
                        NewFileWriter file(path);
                        file.write(image.bytes);
                        file.flush();
                        record(found->second,
                               build_result_entry(pending.run_id, item.item, item.index, item.plan,
                                                  path, EntryStatus::success, 1, "",
                                                  image.revised_prompt, state.id,
                                                  context_.utc_clock()),
                               &file);
                        return;
                    } catch (const FileWriteError&) {
                        throw;
                    } catch (const std::exception& e) {
                        error = format_error(e);
                    }
                } else {
                    error = format_error(ProviderError(error));
                }
                record(found->second,
                       build_result_entry(pending.run_id, item.item, item.index, item.plan, path,
                                          EntryStatus::failure, 1, error, {}, {},
                                          context_.utc_clock()),
                       nullptr);
            });
        }
    }
    // What the service returned nothing for fails with its reason.
    for (std::size_t i = 0; i < pending.items.size(); ++i) {
        const PendingBatchItem& item = pending.items[i];
        if (recorded.contains(item.index)) {
            continue;
        }
        const BatchState& state = states[static_cast<std::size_t>(item.part)];
        record(i,
               build_result_entry(pending.run_id, item.item, item.index, item.plan,
                                  output_folder_ / item.plan.output_path, EntryStatus::failure,
                                  state.status == "failed" ? 0 : 1, missing_result_reason(state),
                                  {}, {}, context_.utc_clock()),
               nullptr);
    }
    remove_pending_batch(output_folder_, pending.run_id);
}

}  // namespace tk
