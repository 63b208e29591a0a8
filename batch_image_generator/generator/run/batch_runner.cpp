#include "batch_image_generator/generator/run/batch_runner.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "batch_image_generator/generator/planning/settings_rules.h"
#include "batch_image_generator/generator/planning/workflow_values.h"
#include "batch_image_generator/generator/providers/comfyui/comfyui_provider.h"
#include "batch_image_generator/generator/providers/openai/openai_errors.h"
#include "batch_image_generator/generator/providers/openai/openai_provider.h"
#include "batch_image_generator/generator/records/utc_time.h"
#include "batch_image_generator/generator/run/error_rules.h"
#include "batch_image_generator/support/atomic_file.h"
#include "batch_image_generator/support/files.h"

namespace tk {
namespace {

constexpr std::chrono::milliseconds CANCEL_CHECK_STEP{100};
constexpr std::string_view UNKNOWN_GENERATION_ERROR = "Unknown generation error.";

// The longest wait a rate limit may ask for before the item fails instead.
constexpr std::chrono::minutes MAX_RATE_LIMIT_WAIT{10};
// The most rate-limit answers an item meets without using up its attempts; later ones count as
// failed attempts, so that an item cannot wait forever.
constexpr int MAX_FREE_RATE_LIMITS = 30;

// "250 ms", "30 s", "1.5 s", "2 min 5 s", "1 h 2 min", "24 h".
std::string wait_text(std::chrono::milliseconds wait) {
    const long long ms = wait.count();
    if (ms < 1000) {
        return std::to_string(ms) + " ms";
    }
    if (ms < 60000) {
        const long long tenths = (ms + 50) / 100;
        return std::to_string(tenths / 10) +
               (tenths % 10 != 0 ? "." + std::to_string(tenths % 10) : std::string()) + " s";
    }
    const long long seconds = (ms + 500) / 1000;
    const long long hours = seconds / 3600;
    const long long minutes = seconds / 60 % 60;
    std::string text;
    if (hours > 0) {
        text = std::to_string(hours) + " h";
    }
    if (minutes > 0) {
        text += (text.empty() ? "" : " ") + std::to_string(minutes) + " min";
    }
    if (hours == 0 && seconds % 60 > 0) {
        text += " " + std::to_string(seconds % 60) + " s";
    }
    return text;
}

// Thrown by process_item when the batch ended (nothing more is to be sent) before the item's
// first attempt: the item gets no entry, as if it had never been taken.
struct NothingSent {};

// The provider session of the run's engine.
std::unique_ptr<ProviderSession> open_provider_session(
    Provider provider, const RunSettings& settings, const BatchGeneratorOptions& options,
    const std::string& comfyui_client_id, const CancelFlagPtr& cancel_event,
    std::function<void(long long)> on_remaining_requests) {
    // A stop ends every transfer in progress at once, not only at the next checkpoint.
    const auto stop_requested = [cancel_event] { return cancel_event && cancel_event->is_set(); };
    if (provider == Provider::comfyui) {
        ComfyUIJobOptions comfyui = options.comfyui;
        comfyui.stop_requested = stop_requested;
        return std::make_unique<ComfyUIProviderSession>(settings, options.comfyui_extra_servers,
                                                        comfyui, comfyui_client_id);
    }
    OpenAIClientOptions openai =
        options.openai ? *options.openai : openai_options_from_environment();
    openai.stop_requested = stop_requested;
    openai.on_remaining_requests = on_remaining_requests;
    return std::make_unique<OpenAIProviderSession>(
        openai, settings, std::clamp(options.parallel_requests, 1, MAX_PARALLEL_REQUESTS),
        options.video_poll_interval_seconds, options.utc_clock);
}

}  // namespace

// A slot of the request gate held by a worker: given back when the worker's item ends, or
// while it waits out a rate limit.
class BatchGenerator::GateSlot {
  public:
    // Takes over a slot already acquired.
    explicit GateSlot(RequestGate& gate) : gate_(gate) {}
    ~GateSlot() {
        if (held_) {
            gate_.release(succeeded);
        }
    }
    GateSlot(const GateSlot&) = delete;
    GateSlot& operator=(const GateSlot&) = delete;

    void release() {
        if (held_) {
            gate_.release(false);
            held_ = false;
        }
    }
    // Takes a slot again; false once the gate is closed.
    bool acquire() {
        if (!held_) {
            held_ = gate_.acquire();
        }
        return held_;
    }
    // Whether the item succeeded, which lets one more in when the slot is given back.
    bool succeeded = false;

  private:
    RequestGate& gate_;
    bool held_ = true;
};

// The runner's side of a provider's media: written and flushed under a temporary name, which
// becomes the planned name (or the next free one) only together with the item's entry, when it
// is recorded (see record_item). Until then, an attempt that ends leaves no file behind.
class BatchGenerator::Sink final : public MediaSink {
  public:
    std::filesystem::path save(const std::filesystem::path& path, std::string_view bytes) override {
        auto file = std::make_unique<NewFileWriter>(path);
        file->write(bytes);
        file->flush();
        written_ = std::move(file);
        return path;
    }
    std::filesystem::path save_streamed(
        const std::filesystem::path& path,
        const std::function<void(const HttpBodySink& piece)>& produce) override {
        auto file = std::make_unique<NewFileWriter>(path);
        produce([&file](std::string_view piece) { file->write(piece); });
        file->flush();
        written_ = std::move(file);
        return path;
    }
    // The file saved last, not named yet.
    std::unique_ptr<NewFileWriter> take() { return std::move(written_); }

  private:
    std::unique_ptr<NewFileWriter> written_;
};

std::string random_uuid4_hex() {
    // A version 4 UUID from the system's random source, as 32 lower-case hex digits.
    const boost::uuids::uuid uuid = boost::uuids::random_generator()();
    std::string out = boost::uuids::to_string(uuid);
    out.erase(std::remove(out.begin(), out.end(), '-'), out.end());
    return out;
}

std::string make_run_id(std::chrono::system_clock::time_point utc, std::string_view uuid_hex) {
    return "run-" + utc_date_digits(utc) + "-" + utc_time_digits(utc) + "-" +
           std::string(uuid_hex.substr(0, 8));
}

double retry_pause_seconds(int attempt) {
    return attempt >= 3 ? 5.0 : std::min(static_cast<double>(1 << std::max(attempt, 0)), 5.0);
}

BatchGenerator::BatchGenerator(RunSettings settings, EventCallback emit, CancelFlagPtr cancel_event,
                               BatchGeneratorOptions options)
    : settings_(std::move(settings)),
      emit_(std::move(emit)),
      cancel_event_(std::move(cancel_event)),
      options_(std::move(options)) {
    if (!options_.utc_clock) {
        options_.utc_clock = system_utc_clock();
    }
    if (!options_.monotonic_clock) {
        options_.monotonic_clock = [] { return std::chrono::steady_clock::now(); };
    }
    if (!options_.sleep) {
        options_.sleep = [](std::chrono::steady_clock::duration d) {
            std::this_thread::sleep_for(d);
        };
    }
    if (!options_.random_uuid_hex) {
        options_.random_uuid_hex = random_uuid4_hex;
    }
    provider_ = normalize_provider(settings_.provider);
    comfyui_client_id_ = options_.random_uuid_hex();
    session_ = open_provider_session(provider_, settings_, options_, comfyui_client_id_,
                                     cancel_event_, [this](long long remaining) {
                                         // Only while a run's gate exists: answers come from
                                         // its workers.
                                         if (gate_ != nullptr) {
                                             gate_->remaining_requests(remaining);
                                         }
                                     });
    output_folder_ = path_from_utf8(settings_.output_folder);
    manifest_store_ = std::make_unique<ManifestStore>(output_folder_, options_.utc_clock,
                                                      options_.read_done_results);
}

BatchGenerator::~BatchGenerator() = default;

OpenAIClient* BatchGenerator::client() const {
    auto* openai = dynamic_cast<OpenAIProviderSession*>(session_.get());
    return openai != nullptr ? &openai->client() : nullptr;
}

const std::optional<Json>& BatchGenerator::comfyui_workflow_template() const {
    static const std::optional<Json> none;
    const auto* comfyui = dynamic_cast<const ComfyUIProviderSession*>(session_.get());
    return comfyui != nullptr ? comfyui->workflow_template() : none;
}

void BatchGenerator::emit(Event event) const {
    std::lock_guard lock(emit_mutex_);
    if (emit_) {
        emit_(std::move(event));
    }
}

void BatchGenerator::check_before_run(const PromptItems& items) {
    if (options_.openai_batch && provider_ != Provider::openai) {
        throw StartRefusedError(
            "Half-price batches go through OpenAI's Batch API: switch the engine to OpenAI, or "
            "turn the half-price batch off.");
    }
    if (options_.openai_batch &&
        normalize_generation_mode(settings_.generation_mode) == GenerationMode::video) {
        throw StartRefusedError(
            "Half-price batches take image requests only: OpenAI's Batch API has no video "
            "endpoint. Turn the half-price batch off to make clips.");
    }
    JobContext context = job_context(0, {});
    try {
        session_->check_before_run(context, items);
    } catch (const CancellationRequested&) {
        throw;
    } catch (const StartRefusedError&) {
        throw;
    } catch (const std::exception& e) {
        // Whatever else a check meets also keeps the run from starting, with its own words.
        throw StartRefusedError(format_error(e));
    }
    checked_ = true;
}

void BatchGenerator::run(const PromptItems& items, const std::vector<int>& name_positions) {
    const auto started = options_.utc_clock();
    const std::string run_id = make_run_id(started, options_.random_uuid_hex());
    const int total = static_cast<int>(items.size());
    const GenerationMode mode = normalize_generation_mode(settings_.generation_mode);

    RunFinishedEvent finished;
    finished.run_id = run_id;
    if (!checked_) {
        try {
            check_before_run(items);
        } catch (const CancellationRequested&) {
            finished.cancelled = true;
            emit(std::move(finished));
            return;
        } catch (const std::exception& e) {
            finished.refused = e.what();
            emit(std::move(finished));
            return;
        }
    }
    checked_ = false;
    emit(RunStartedEvent{total, run_id, provider_, mode});
    used_paths_ = UsedPaths();
    swept_folders_.clear();
    created_folders_.clear();
    write_stop_.clear();
    bool run_recorded = false;
    try {
        RunRecord record;
        record.run_id = run_id;
        record.started_at = format_utc_iso(started);
        record.settings = settings_;
        record.total_items = total;
        manifest_store_->start_run(record);
        run_recorded = true;
        _check_cancel();
        std::vector<Planned> planned = plan_items(run_id, items, name_positions);
        if (options_.openai_batch) {
            run_batched(run_id, items, planned, finished);
        } else {
            run_lanes(run_id, items, planned, finished);
        }
    } catch (const CancellationRequested&) {
        finished.cancelled = true;
    } catch (const std::exception& e) {
        // A run record that could not be saved, or a failure entry that could not be built.
        finished.error = format_error(e);
    }
    if (run_recorded) {
        try {
            RunFinish fields;
            fields.finished_at = format_utc_iso(options_.utc_clock());
            if (!finished.error.empty()) {
                fields.status = RunStatus::interrupted;
            } else {
                fields.status = finished.cancelled ? RunStatus::cancelled : RunStatus::completed;
            }
            fields.summary = {finished.successes, finished.failures, finished.cancelled};
            manifest_store_->finish_run(run_id, fields);
        } catch (const std::exception& e) {
            if (finished.error.empty()) {
                finished.error = format_error(e);
            }
        }
    }
    emit(std::move(finished));
}

std::vector<BatchGenerator::Planned> BatchGenerator::plan_items(
    const std::string& run_id, const PromptItems& items, const std::vector<int>& name_positions) {
    // Every name is planned first, in item order, so the names are those of a run one item
    // after another. Each item's folder is made as it is planned: a folder that cannot be made
    // fails its item here, under its planned name, in turn.
    RunPlanner planner(settings_, output_folder_);
    std::vector<Planned> planned(items.size());
    // ComfyUI items carry their seed and workflow inputs in the plan; the seed numbers by the
    // same position as the name, so a run that leaves out what is done seeds the rest alike.
    const bool comfyui = provider_ == Provider::comfyui;
    SeedSource seeds(parse_seed_choice(settings_.seed).value_or(SeedChoice{}));
    const auto add_workflow_values = [&](GenerationPlan& plan, const PromptItem& item,
                                         int name_position) {
        if (comfyui) {
            plan.seed = seeds.seed_for(name_position);
            plan.inputs = planned_workflow_inputs(item, settings_);
        }
    };
    for (std::size_t position = 0; position < items.size(); ++position) {
        const int index = static_cast<int>(position) + 1;
        // The position in the whole list numbers the name (a run that leaves out what is done
        // names the rest as one run of the whole list would); `index` counts this run's items.
        const int name_position =
            position < name_positions.size() ? name_positions[position] : index;
        const PromptItem& item = *items[position];
        Planned& slot = planned[position];
        try {
            slot.plan = planner.plan(item, name_position, used_paths_);
            add_workflow_values(*slot.plan, item, name_position);
            used_paths_.insert(slot.plan->output_path);
            prepare_item_folder(slot.plan->output_path);
        } catch (const std::exception& e) {
            if (!slot.plan) {
                slot.plan = planner.fallback(item, name_position, used_paths_);
                add_workflow_values(*slot.plan, item, name_position);
                used_paths_.insert(slot.plan->output_path);
            }
            slot.failure =
                failure_before_attempts(run_id, item, index, *slot.plan, format_error(e));
            slot.plan.reset();
        }
    }
    return planned;
}

ResultEntry BatchGenerator::failure_before_attempts(const std::string& run_id,
                                                    const PromptItem& item, int index,
                                                    const GenerationPlan& plan,
                                                    const std::string& error) {
    return build_result_entry(run_id, item, index, plan, plan.output_path, EntryStatus::failure, 0,
                              error, {}, {}, options_.utc_clock);
}

void BatchGenerator::run_lanes(const std::string& run_id, const PromptItems& items,
                               std::vector<Planned>& planned, RunFinishedEvent& finished) {
    const int total = static_cast<int>(items.size());
    const int lanes = std::min(session_->lanes(), total);
    RequestGate gate(std::max(session_->lanes(), 1), options_.monotonic_clock);
    gate_ = &gate;
    // Shared by the workers, under `mutex`.
    std::mutex mutex;
    std::condition_variable changed;
    int next = 0;
    std::deque<int> returned;  // positions given back by a lane set aside, in order
    int taken = 0;             // positions taken and neither recorded nor given back
    bool stopped = false;
    std::string worker_error;
    // The one writer: entries and CSV rows are recorded one at a time, as the items finish.
    std::mutex records_mutex;

    // The next position to run, or -1 when there is none (or nothing new may start). With
    // `wait`, while none is left but items held by other lanes may still come back, waits.
    const auto take_next = [&](std::unique_lock<std::mutex>& lock, bool wait) {
        if (wait) {
            changed.wait(lock, [&] {
                return gate.closed() || !returned.empty() || next < total || taken == 0;
            });
        }
        if (gate.closed()) {
            return -1;
        }
        int position = -1;
        if (!returned.empty()) {
            position = returned.front();
            returned.pop_front();
        } else if (next < total) {
            position = next++;
        } else {
            return -1;
        }
        ++taken;
        return position;
    };

    const auto work = [&](int lane) {
        bool stop = false;
        std::string error;
        int ahead = -1;  // the position this lane runs next, claimed for its provider
        const std::function<std::optional<PlannedItem>()> claim_next =
            [&]() -> std::optional<PlannedItem> {
            std::unique_lock lock(mutex);
            if (ahead < 0) {
                ahead = take_next(lock, false);
            }
            if (ahead < 0 || !planned[static_cast<std::size_t>(ahead)].plan) {
                return std::nullopt;
            }
            return PlannedItem{ahead + 1, items[static_cast<std::size_t>(ahead)].get(),
                               &*planned[static_cast<std::size_t>(ahead)].plan};
        };
        try {
            while (gate.acquire()) {
                // Gives the slot back however this item ends; a success lets one more in.
                GateSlot slot(gate);
                wait_out_rate_limit();
                int position = 0;
                {
                    std::unique_lock lock(mutex);
                    if (ahead >= 0) {
                        if (gate.closed()) {
                            break;
                        }
                        position = std::exchange(ahead, -1);
                    } else {
                        position = take_next(lock, false);
                        if (position < 0 && taken > 0 && !gate.closed()) {
                            // Items held by other lanes may still come back. Wait without a
                            // slot: a lane waiting out a rate limit needs one to go on.
                            lock.unlock();
                            slot.release();
                            lock.lock();
                            position = take_next(lock, true);
                            if (position >= 0) {
                                lock.unlock();
                                const bool got_slot = slot.acquire();
                                lock.lock();
                                if (!got_slot) {
                                    returned.push_front(position);
                                    --taken;
                                    changed.notify_all();
                                    position = -1;
                                }
                            }
                        }
                        if (position < 0) {
                            break;
                        }
                    }
                }
                _check_cancel();
                const int index = position + 1;
                const PromptItemPtr& item_ptr = items[static_cast<std::size_t>(position)];
                const PromptItem& item = *item_ptr;
                Planned& ready = planned[static_cast<std::size_t>(position)];
                ResultEntry entry;
                std::unique_ptr<NewFileWriter> media_file;
                if (ready.failure) {
                    entry = std::move(*ready.failure);
                } else {
                    emit(ItemStartedEvent{index, total, std::string(item.prompt),
                                          ready.plan->filename, ready.plan->generation_mode});
                    try {
                        entry = process_item(run_id, item, index, *ready.plan, lane, claim_next,
                                             media_file, slot);
                    } catch (const CancellationRequested&) {
                        throw;
                    } catch (const ItemGivenBack&) {
                        // It starts afresh on whichever lane takes it next.
                        session_->item_ended(lane, index);
                        {
                            std::lock_guard lock(mutex);
                            returned.push_back(position);
                            --taken;
                            std::sort(returned.begin(), returned.end());
                        }
                        changed.notify_all();
                        continue;
                    } catch (const NothingSent&) {
                        session_->item_ended(lane, index);
                        {
                            std::lock_guard lock(mutex);
                            --taken;
                        }
                        changed.notify_all();
                        break;
                    } catch (const LaneSetAside&) {
                        // This lane takes nothing more; its items go to the others.
                        {
                            std::lock_guard lock(mutex);
                            for (const int back : {position, std::exchange(ahead, -1)}) {
                                if (back >= 0) {
                                    returned.push_back(back);
                                    --taken;
                                }
                            }
                            std::sort(returned.begin(), returned.end());
                        }
                        changed.notify_all();
                        break;
                    } catch (const std::exception& e) {
                        // Its folder could not be made again: a failure under its planned name.
                        entry = failure_before_attempts(run_id, item, index, *ready.plan,
                                                        format_error(e));
                    }
                }
                session_->item_ended(lane, index);
                slot.succeeded = entry.status == EntryStatus::success;
                if (!slot.succeeded && is_account_blocking_error_message(entry.error)) {
                    // The account cannot pay: this worker takes nothing new, nor does any
                    // other, from now on, even before the entry is recorded.
                    gate.close();
                }
                {
                    std::lock_guard records(records_mutex);
                    // Once the records cannot be written, what still arrives is not recorded
                    // (a file made is kept under its name all the same).
                    if (finished.error.empty()) {
                        record_item(std::move(entry), index, total, item_ptr, finished,
                                    media_file.get());
                    } else if (media_file) {
                        try {
                            claim_media(*media_file);
                        } catch (const std::exception&) {
                            // Nothing more can be done for it.
                        }
                    }
                }
                {
                    std::lock_guard lock(mutex);
                    --taken;
                }
                changed.notify_all();
            }
        } catch (const CancellationRequested&) {
            stop = true;
        } catch (const std::exception& e) {
            error = format_error(e);
        }
        if (stop || !error.empty()) {
            gate.close();
        }
        // Nothing new is to start on this lane: what it queued ahead is withdrawn.
        session_->withdraw_queued(lane);
        {
            std::lock_guard lock(mutex);
            stopped = stopped || stop;
            if (worker_error.empty()) {
                worker_error = error;
            }
        }
        changed.notify_all();
    };

    // The first lane runs on this thread, the others each on a thread of its own; each ends
    // when nothing is left for it (a lane set aside ends early, leaving its items to others).
    std::vector<std::thread> workers;
    const auto join_all = [&] {
        for (std::thread& worker : workers) {
            worker.join();
        }
        gate_ = nullptr;
    };
    try {
        for (int lane = 1; lane < lanes; ++lane) {
            workers.emplace_back(work, lane);
        }
        if (lanes > 0) {
            work(0);
        }
    } catch (...) {
        {
            std::lock_guard lock(mutex);
            gate.close();
        }
        changed.notify_all();
        join_all();
        throw;
    }
    join_all();
    // Folders made at planning for items that never ran are not left behind empty; a folder
    // is removed only when it is empty (a child comes before its parent here).
    for (auto folder = created_folders_.rbegin(); folder != created_folders_.rend(); ++folder) {
        std::error_code ignored;
        if (std::filesystem::is_empty(*folder, ignored)) {
            std::filesystem::remove(*folder, ignored);
        }
    }
    // A write failure that every item would meet ends the batch as an account that cannot pay
    // does.
    finished.cancelled = finished.cancelled || stopped || !write_stop_.empty();
    if (finished.error.empty()) {
        finished.error = worker_error;
    }
}

void BatchGenerator::append_with_media(ResultEntry& entry, NewFileWriter* media_file) {
    if (media_file == nullptr) {
        manifest_store_->append_entry(entry);
        return;
    }
    // The file gets its name in the same change that records it, so that a file never sits
    // under its name without its entry for longer than that change. A name taken since
    // planning (by anyone) is never replaced: the file gets the next free name, counting on
    // from the planned one as planning does ("cat-2.png" -> "cat-2-2.png").
    const std::filesystem::path& path = media_file->path();
    const std::filesystem::path folder = path.parent_path();
    const std::string stem = path_to_utf8(path.stem());
    const std::string extension = path_to_utf8(path.extension());
    int counter = 2;
    std::filesystem::path candidate = path;
    for (;;) {
        {
            std::lock_guard lock(paths_mutex_);
            std::error_code error;
            while (std::filesystem::exists(std::filesystem::symlink_status(candidate, error)) ||
                   (candidate != path && used_paths_.contains(candidate))) {
                candidate =
                    folder / path_from_utf8(stem + "-" + std::to_string(counter++) + extension);
            }
            used_paths_.record_written(candidate);
        }
        entry.filename = path_to_utf8(candidate.filename());
        entry.output_path = path_to_utf8(resolve_record_path(candidate));
        const FileRename rename{media_file->temp_path(), candidate};
        try {
            manifest_store_->append_entry(entry, &rename);
            return;
        } catch (const NameTakenError&) {
            // Someone made that name in the instant between: the next one.
        }
    }
}

bool BatchGenerator::record_item(ResultEntry entry, int index, int total, const PromptItemPtr& item,
                                 RunFinishedEvent& finished, NewFileWriter* media_file) {
    const bool success = entry.status == EntryStatus::success;
    try {
        append_with_media(entry, media_file);
    } catch (const CsvLogWriteError& e) {
        finished.error = format_error(e);
    } catch (const std::exception& e) {
        finished.error = format_error(e);
        if (success) {
            finished.error = "The file " + entry.output_path + " was saved but has no record in " +
                             std::string(MANIFEST_FILENAME) + ": " + finished.error;
        }
    }
    if (success) {
        ++finished.successes;
    } else {
        ++finished.failures;
        finished.failed_items.push_back(item);
    }
    // Nothing more is sent once the account cannot pay: the run ends as a stop.
    const bool account_blocked = !success && is_account_blocking_error_message(entry.error);
    const bool go_on = finished.error.empty() && !account_blocked;
    if (finished.error.empty() && account_blocked) {
        finished.cancelled = true;
    }
    if (!go_on && gate_ != nullptr) {
        // Before anyone hears of it, no worker is to start another item.
        gate_->close();
    }
    emit(ItemCompletedEvent{index, total, std::move(entry), item});
    return go_on;
}

void BatchGenerator::prepare_item_folder(const std::filesystem::path& output_path) {
    const std::filesystem::path folder = output_path.parent_path();
    if (folder.empty()) {
        return;
    }
    std::error_code error;
    std::vector<std::filesystem::path> missing;
    for (std::filesystem::path at = folder; !at.empty(); at = at.parent_path()) {
        if (std::filesystem::exists(at, error)) {
            break;
        }
        missing.push_back(at);
        if (at == at.parent_path()) {
            break;
        }
    }
    std::filesystem::create_directories(folder, error);
    {
        std::lock_guard lock(paths_mutex_);
        created_folders_.insert(missing.begin(), missing.end());
    }
    if (error) {
        throw FileWriteError("Could not create the folder " + path_to_utf8(folder) + ": " +
                             error.message());
    }
    std::lock_guard lock(paths_mutex_);
    used_paths_.record_written(folder);
    // Leftovers of killed writes go; the sweep spares a file in progress (this folder can be
    // another run's output folder), which its writer holds locked.
    if (swept_folders_.insert(folder).second) {
        remove_stale_temp_files(folder);
    }
}

void BatchGenerator::stop_sending_after_write_failure(const std::string& message) {
    {
        std::lock_guard lock(write_stop_mutex_);
        if (!write_stop_.empty()) {
            return;
        }
        write_stop_ = message;
    }
    if (gate_ != nullptr) {
        gate_->close();
    }
    emit(RunNoticeEvent{"Stopping the batch: " + message +
                        " Every later result would be lost the same way, so nothing more is "
                        "sent. Make room or fix the output folder, then run the failed prompts "
                        "again."});
}

bool BatchGenerator::nothing_more_to_send() const {
    // A stop is told apart: it ends the item without an entry, at the next checkpoint.
    return gate_ != nullptr && gate_->closed() && !(cancel_event_ && cancel_event_->is_set());
}

void BatchGenerator::wait_out_rate_limit() const {
    if (gate_ == nullptr) {
        return;
    }
    for (auto left = gate_->pause_left(); left > left.zero(); left = gate_->pause_left()) {
        _sleep_with_cancel(std::chrono::duration<double>(left).count());
    }
}

void BatchGenerator::wait_for_turn() const {
    if (gate_ == nullptr) {
        return;
    }
    // A turn once taken is this request's; only a pause set while it waited asks for another.
    for (auto wait = gate_->take_turn(); wait > wait.zero(); wait = gate_->take_turn()) {
        _sleep_with_cancel(std::chrono::duration<double>(wait).count());
        if (gate_->pause_left() <= std::chrono::steady_clock::duration::zero()) {
            return;
        }
    }
}

void BatchGenerator::pause_for_rate_limit(std::optional<std::chrono::milliseconds> asked,
                                          int rate_limits) {
    const std::chrono::milliseconds wait = asked ? *asked
                                                 : std::chrono::milliseconds(static_cast<long long>(
                                                       retry_pause_seconds(rate_limits) * 1000));
    if (gate_ != nullptr && gate_->rate_limited(wait)) {
        emit(RunNoticeEvent{"Rate limited: waiting " + wait_text(wait) +
                            (asked ? " as the service asks." : " before sending again.")});
    }
}

ResultEntry BatchGenerator::process_item(
    const std::string& run_id, const PromptItem& item, int index, const GenerationPlan& plan,
    int lane, const std::function<std::optional<PlannedItem>()>& claim_next,
    std::unique_ptr<NewFileWriter>& media_file, GateSlot& slot) {
    const std::filesystem::path& planned_path = plan.output_path;
    prepare_item_folder(planned_path);

    int attempts = 0;
    int rate_limits = 0;  // rate-limit answers met, which use up no attempt
    std::string last_error;
    while (attempts <= settings_.max_retries) {
        _check_cancel();
        wait_for_turn();
        if (nothing_more_to_send()) {
            // Another item ended the batch while this one waited for its first or next try.
            if (attempts == 0) {
                throw NothingSent{};
            }
            break;
        }
        ++attempts;
        try {
            JobContext context = job_context(index, plan.filename);
            ItemJob job{PlannedItem{index, &item, &plan}, context, claim_next};
            Sink sink;
            GeneratedMedia media = session_->generate(lane, job, sink);
            media_file = sink.take();
            return build_result_entry(run_id, item, index, plan, media.path, EntryStatus::success,
                                      attempts, "", media.revised_prompt, media.remote_job_id,
                                      options_.utc_clock);
        } catch (const CancellationRequested&) {
            throw;
        } catch (const std::exception& e) {
            last_error = format_error(e);
            if (gate_ != nullptr && is_account_blocking_error_message(last_error)) {
                // Nothing more is sent from the moment the answer is known to block the account.
                gate_->close();
            }
            if (is_recurring_write_failure(e)) {
                stop_sending_after_write_failure(last_error);
            }
            const auto* limited = dynamic_cast<const OpenAIRateLimitError*>(&e);
            if (limited != nullptr && !is_account_blocking_error_message(last_error)) {
                // The service asks for time, not for anything to change: the wait it names is
                // kept by every worker, and the try uses up no attempt.
                ++rate_limits;
                if (limited->retry_after && *limited->retry_after > MAX_RATE_LIMIT_WAIT) {
                    return build_result_entry(
                        run_id, item, index, plan, planned_path, EntryStatus::failure, attempts,
                        "Rate limited: the service asks to wait " +
                            wait_text(*limited->retry_after) + ", longer than the " +
                            wait_text(MAX_RATE_LIMIT_WAIT) +
                            " a batch waits. Run this prompt again after that time. (" +
                            last_error + ")",
                        {}, {}, options_.utc_clock);
                }
                if (rate_limits <= MAX_FREE_RATE_LIMITS && !nothing_more_to_send()) {
                    --attempts;
                    pause_for_rate_limit(limited->retry_after, rate_limits);
                    // A worker that waits does not hold its slot meanwhile; its turn after the
                    // pause is taken before the next try.
                    slot.release();
                    wait_out_rate_limit();
                    if (!slot.acquire()) {
                        throw NothingSent{};
                    }
                    continue;
                }
            }
            // An account that cannot pay is not asked again, not even for another item's retry.
            if (attempts <= settings_.max_retries && is_transient_error(e) &&
                !is_account_blocking_error_message(last_error) && !nothing_more_to_send()) {
                emit(RetryingItemEvent{index, attempts, settings_.max_retries,
                                       std::string(item.prompt), last_error});
                _sleep_with_cancel(retry_pause_seconds(attempts));
                continue;
            }
            return build_result_entry(run_id, item, index, plan, planned_path, EntryStatus::failure,
                                      attempts, last_error, {}, {}, options_.utc_clock);
        }
    }
    return build_result_entry(run_id, item, index, plan, planned_path, EntryStatus::failure,
                              attempts, last_error.empty() ? UNKNOWN_GENERATION_ERROR : last_error,
                              {}, {}, options_.utc_clock);
}

void BatchGenerator::_check_cancel() const {
    if (cancel_event_ && cancel_event_->is_set()) {
        throw CancellationRequested("Generation cancelled.");
    }
}

void BatchGenerator::_sleep_with_cancel(double seconds) const {
    if (!(seconds > 0)) {
        return;
    }
    const auto deadline = options_.monotonic_clock() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(seconds));
    while (options_.monotonic_clock() < deadline) {
        _check_cancel();
        options_.sleep(CANCEL_CHECK_STEP);
    }
}

JobContext BatchGenerator::job_context(int index, const std::string& filename) {
    JobContext context;
    context.index = index;
    context.filename = filename;
    context.emit_status = [this, index, filename](GenerationMode generation_mode,
                                                  const std::string& status, int progress,
                                                  const std::string& remote_job_id) {
        emit(ItemStatusEvent{index, filename, generation_mode, status, progress, remote_job_id});
    };
    context.check_cancel = [this] { _check_cancel(); };
    context.sleep_with_cancel = [this](double seconds) { _sleep_with_cancel(seconds); };
    context.emit_notice = [this](const std::string& message) { emit(RunNoticeEvent{message}); };
    return context;
}

std::filesystem::path BatchGenerator::claim_media(NewFileWriter& file) {
    // A name taken since planning (by anyone) is never replaced: the file gets the next free
    // name, counting on from the planned one as planning does ("cat-2.png" -> "cat-2-2.png").
    const std::filesystem::path& path = file.path();
    const std::filesystem::path folder = path.parent_path();
    const std::string stem = path_to_utf8(path.stem());
    const std::string extension = path_to_utf8(path.extension());
    int counter = 2;
    auto next_free = [&] {
        std::filesystem::path candidate;
        do {
            candidate = folder / path_from_utf8(stem + "-" + std::to_string(counter++) + extension);
        } while (used_paths_.contains(candidate));
        return candidate;
    };
    std::lock_guard lock(paths_mutex_);
    std::filesystem::path written = file.claim(next_free);
    used_paths_.record_written(written);
    return written;
}

}  // namespace tk
