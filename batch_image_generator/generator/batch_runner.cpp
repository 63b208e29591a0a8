#include "batch_image_generator/generator/batch_runner.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <memory>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "batch_image_generator/generator/comfyui_workflow.h"
#include "batch_image_generator/generator/errors.h"
#include "batch_image_generator/generator/request_gate.h"
#include "batch_image_generator/generator/settings_rules.h"
#include "batch_image_generator/generator/utc_time.h"
#include "batch_image_generator/support/atomic_file.h"
#include "batch_image_generator/support/files.h"

namespace tk {
namespace {

constexpr std::chrono::milliseconds CANCEL_CHECK_STEP{100};
constexpr std::string_view UNKNOWN_GENERATION_ERROR = "Unknown generation error.";

// Thrown by the attempt loop when the item's server was set aside: the item starts over on
// another server.
struct ComfyUIServerSetAside {};

}  // namespace

struct BatchGenerator::ComfyUIServer {
    // The run's settings with this server's address.
    RunSettings settings;
    // The server's websocket for this run, opened before the first prompt is queued there.
    std::unique_ptr<ComfyUIEventStream> events;
    bool events_tried = false;
    // The prompt queued here for the item after the one that runs, taken by that item's first
    // attempt.
    struct QueuedAhead {
        int index = 0;
        std::string final_prompt;
        std::string prompt_id;
    };
    std::optional<QueuedAhead> queued_ahead;
    // In a run over several servers: the worker's claim of the item to queue ahead here (its
    // index, 0 for none); unset in a run over one, where it is the next item.
    std::function<int()> claim_ahead;
    // In a run over several servers, where a server that cannot be reached is set aside.
    bool shared = false;
    bool set_aside = false;
};

std::string random_uuid4_hex() {
    std::random_device device;
    std::array<unsigned char, 16> bytes{};
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        const std::uint32_t word = device();
        for (std::size_t j = 0; j < 4; ++j) {
            bytes[i + j] = static_cast<unsigned char>(word >> (8 * j));
        }
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (const unsigned char b : bytes) {
        out.push_back(HEX[b >> 4]);
        out.push_back(HEX[b & 0xF]);
    }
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
    if (provider_ == Provider::openai) {
        client_ = std::make_unique<OpenAIClient>(
            options_.openai ? *options_.openai : openai_options_from_environment());
    } else {
        workflow_template_ = load_comfyui_workflow(settings_.local_workflow_path);
        comfyui_servers_.push_back(normalize_local_server_url(settings_.local_server_url));
        for (const std::string& extra : options_.comfyui_extra_servers) {
            std::string url = normalize_local_server_url(extra);
            if (std::find(comfyui_servers_.begin(), comfyui_servers_.end(), url) ==
                comfyui_servers_.end()) {
                comfyui_servers_.push_back(std::move(url));
            }
        }
        for (std::size_t i = 0; i < comfyui_servers_.size(); ++i) {
            auto server = std::make_unique<ComfyUIServer>();
            server->settings = settings_;
            if (i > 0) {
                server->settings.local_server_url = comfyui_servers_[i];
            }
            comfyui_in_use_.push_back(std::move(server));
        }
    }
    output_folder_ = path_from_utf8(settings_.output_folder);
    manifest_store_ = std::make_unique<ManifestStore>(output_folder_, options_.utc_clock);
}

BatchGenerator::~BatchGenerator() = default;

void BatchGenerator::emit(Event event) const {
    std::lock_guard lock(emit_mutex_);
    if (emit_) {
        emit_(std::move(event));
    }
}

void BatchGenerator::run(const PromptItems& items) {
    const auto started = options_.utc_clock();
    const std::string run_id = make_run_id(started, options_.random_uuid_hex());
    const int total = static_cast<int>(items.size());
    const GenerationMode mode = normalize_generation_mode(settings_.generation_mode);

    emit(RunStartedEvent{total, run_id, provider_, mode});
    const bool several_servers = comfyui_in_use_.size() > 1;
    if (several_servers) {
        std::string names;
        for (const std::string& url : comfyui_servers_) {
            names += (names.empty() ? "" : ", ") + url;
        }
        emit(RunNoticeEvent{"ComfyUI servers: " + names});
    }

    RunFinishedEvent finished;
    finished.run_id = run_id;
    used_paths_ = UsedPaths();
    swept_folders_.clear();
    created_folders_.clear();
    run_items_ = &items;
    bool run_recorded = false;
    try {
        RunRecord record;
        record.run_id = run_id;
        record.started_at = format_utc_iso(started);
        record.settings = settings_;
        record.total_items = total;
        manifest_store_->start_run(record);
        run_recorded = true;
        if (several_servers) {
            std::vector<ComfyUIServer*> servers;
            for (const auto& server : comfyui_in_use_) {
                servers.push_back(server.get());
            }
            run_parallel(run_id, items, finished, servers);
        } else if (provider_ == Provider::openai && options_.parallel_requests > 1) {
            run_parallel(run_id, items, finished);
        } else {
            for (int position = 0; position < total; ++position) {
                const int index = position + 1;
                const PromptItemPtr& item_ptr = items[static_cast<std::size_t>(position)];
                const PromptItem& item = *item_ptr;
                std::optional<ResultEntry> entry;
                try {
                    _check_cancel();
                    const GenerationPlan plan =
                        build_generation_plan(item, index, settings_, output_folder_, used_paths_);
                    used_paths_.insert(plan.output_path);
                    emit(ItemStartedEvent{index, total, std::string(item.prompt), plan.filename,
                                          plan.generation_mode});
                    entry = _process_item(run_id, item, index, plan);
                } catch (const CancellationRequested&) {
                    throw;
                } catch (const std::exception& e) {
                    std::filesystem::path planned;
                    entry = build_planning_failure_entry(
                        run_id, item, index, settings_, output_folder_, used_paths_,
                        format_error(e), options_.utc_clock, &planned);
                    used_paths_.insert(planned);
                }
                if (!comfyui_in_use_.empty() && comfyui_in_use_[0]->queued_ahead &&
                    comfyui_in_use_[0]->queued_ahead->index <= index) {
                    // Its item ended without taking it (a planning failure).
                    withdraw_comfyui_prompt_ahead(*comfyui_in_use_[0]);
                }
                if (!record_item(std::move(*entry), index, total, item_ptr, finished)) {
                    break;
                }
            }
        }
    } catch (const CancellationRequested&) {
        finished.cancelled = true;
    } catch (const std::exception& e) {
        // A run record that could not be saved, or a failure entry that could not be built.
        finished.error = format_error(e);
    }
    // A stop leaves the servers as a run that queues one prompt at a time would.
    for (const auto& server : comfyui_in_use_) {
        withdraw_comfyui_prompt_ahead(*server);
        server->events.reset();
        server->events_tried = false;
        server->claim_ahead = nullptr;
        server->shared = false;
        server->set_aside = false;
    }
    run_items_ = nullptr;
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

bool BatchGenerator::record_item(ResultEntry entry, int index, int total, const PromptItemPtr& item,
                                 RunFinishedEvent& finished) {
    const bool success = entry.status == EntryStatus::success;
    try {
        manifest_store_->append_entry(entry);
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

void BatchGenerator::run_parallel(const std::string& run_id, const PromptItems& items,
                                  RunFinishedEvent& finished,
                                  const std::vector<ComfyUIServer*>& servers) {
    const int total = static_cast<int>(items.size());
    _check_cancel();
    // Every name is planned first, in item order, against the same used paths a run one item
    // after another fills, so the names are the same. Each item's folder is made as it is
    // planned: a folder that cannot be made fails its item here, in order, as it would there.
    struct Planned {
        std::optional<GenerationPlan> plan;
        std::optional<ResultEntry> failure;
    };
    std::vector<Planned> planned(items.size());
    for (int position = 0; position < total; ++position) {
        const int index = position + 1;
        const PromptItem& item = *items[static_cast<std::size_t>(position)];
        Planned& slot = planned[static_cast<std::size_t>(position)];
        try {
            slot.plan = build_generation_plan(item, index, settings_, output_folder_, used_paths_);
            used_paths_.insert(slot.plan->output_path);
            prepare_item_folder(slot.plan->output_path);
        } catch (const std::exception& e) {
            slot.plan.reset();
            std::filesystem::path path;
            slot.failure = build_planning_failure_entry(run_id, item, index, settings_,
                                                        output_folder_, used_paths_,
                                                        format_error(e), options_.utc_clock, &path);
            used_paths_.insert(path);
        }
    }

    // Over several ComfyUI servers, one worker for each; an item taken by a server that is set
    // aside comes back for another.
    const bool comfyui = !servers.empty();
    RequestGate gate(comfyui ? static_cast<int>(servers.size())
                             : std::min(options_.parallel_requests, MAX_PARALLEL_REQUESTS),
                     options_.monotonic_clock);
    gate_ = &gate;
    {
        std::lock_guard lock(paths_mutex_);
        comfyui_servers_left_ = static_cast<int>(servers.size());
    }
    // Shared by the workers and this thread, under `mutex`.
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::pair<int, ResultEntry>> results;  // position, entry; as the items finish
    int next = 0;
    std::deque<int> returned;  // positions given back by a server set aside, in order
    int taken = 0;             // positions taken and neither finished nor given back
    bool stopped = false;
    std::string worker_error;
    int working = std::min(gate.allowed(), total);

    // The next position to run, or -1 when there is none (or nothing new may start). With
    // `wait`, while none is left but items held by others may still come back, waits for them.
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

    const auto work = [&](ComfyUIServer* server) {
        bool stop = false;
        std::string error;
        int ahead = -1;  // the position taken to be queued ahead on `server`
        if (server != nullptr) {
            server->shared = true;
            server->claim_ahead = [&] {
                std::unique_lock lock(mutex);
                if (ahead < 0) {
                    ahead = take_next(lock, false);
                }
                return ahead + 1;
            };
        }
        try {
            while (gate.acquire()) {
                // Gives the slot back however this item ends; a success lets one more in.
                bool succeeded = false;
                std::shared_ptr<void> slot(nullptr,
                                           [&gate, &succeeded](void*) { gate.release(succeeded); });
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
                        position = take_next(lock, comfyui);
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
                if (ready.failure) {
                    entry = std::move(*ready.failure);
                } else {
                    emit(ItemStartedEvent{index, total, std::string(item.prompt),
                                          ready.plan->filename, ready.plan->generation_mode});
                    try {
                        entry = _process_item(run_id, item, index, *ready.plan, server);
                    } catch (const CancellationRequested&) {
                        throw;
                    } catch (const ComfyUIServerSetAside&) {
                        // This server takes nothing more; its items go to the others.
                        withdraw_comfyui_prompt_ahead(*server);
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
                        std::lock_guard paths(paths_mutex_);
                        std::filesystem::path path;
                        entry = build_planning_failure_entry(
                            run_id, item, index, settings_, output_folder_, used_paths_,
                            format_error(e), options_.utc_clock, &path);
                        used_paths_.insert(path);
                    }
                }
                succeeded = entry.status == EntryStatus::success;
                if (!succeeded && is_account_blocking_error_message(entry.error)) {
                    // The account cannot pay: this worker takes nothing new, nor does any
                    // other, from now on, even before the entry is recorded.
                    gate.close();
                }
                {
                    std::lock_guard lock(mutex);
                    results.emplace_back(position, std::move(entry));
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
        if (server != nullptr) {
            // Nothing new is to start here: the prompt queued ahead leaves the server's queue.
            withdraw_comfyui_prompt_ahead(*server);
            server->claim_ahead = nullptr;
        }
        {
            std::lock_guard lock(mutex);
            stopped = stopped || stop;
            if (worker_error.empty()) {
                worker_error = error;
            }
            --working;
        }
        changed.notify_all();
    };

    std::vector<std::thread> workers;
    const auto join_all = [&] {
        {
            std::lock_guard lock(mutex);
            gate.close();
        }
        changed.notify_all();
        for (std::thread& worker : workers) {
            worker.join();
        }
        gate_ = nullptr;
    };
    try {
        for (int i = 0, count = working; i < count; ++i) {
            workers.emplace_back(work, comfyui ? servers[static_cast<std::size_t>(i)] : nullptr);
        }
        // The one writer: entries and CSV rows in the order the items finish.
        std::unique_lock lock(mutex);
        while (true) {
            changed.wait(lock, [&] { return !results.empty() || working == 0; });
            if (results.empty()) {
                break;
            }
            auto [position, entry] = std::move(results.front());
            results.pop_front();
            lock.unlock();
            // Once the records cannot be written, what still arrives is not recorded.
            if (finished.error.empty()) {
                record_item(std::move(entry), position + 1, total,
                            items[static_cast<std::size_t>(position)], finished);
            }
            lock.lock();
        }
    } catch (...) {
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
    finished.cancelled = finished.cancelled || stopped;
    if (finished.error.empty()) {
        finished.error = worker_error;
    }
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
    // The run holds the records' lock, so temporary files here are leftovers of killed
    // writes, never another run's file in progress.
    if (swept_folders_.insert(folder).second) {
        remove_stale_temp_files(folder);
    }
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

bool BatchGenerator::pause_all_for_rate_limit(const std::exception& error, int attempt) {
    const auto* limited = dynamic_cast<const OpenAIRateLimitError*>(&error);
    if (gate_ == nullptr || limited == nullptr) {
        return false;
    }
    gate_->rate_limited(
        limited->retry_after
            ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(*limited->retry_after)
            : std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                  std::chrono::duration<double>(retry_pause_seconds(attempt))));
    return true;
}

ResultEntry BatchGenerator::_process_item(const std::string& run_id, const PromptItem& item,
                                          int index, const GenerationPlan& plan,
                                          ComfyUIServer* server) {
    const std::filesystem::path& planned_path = plan.output_path;
    prepare_item_folder(planned_path);

    int attempts = 0;
    std::string last_error;
    while (attempts <= settings_.max_retries) {
        _check_cancel();
        wait_out_rate_limit();
        if (attempts > 0 && nothing_more_to_send()) {
            // Another item ended the batch while this one waited to retry.
            break;
        }
        ++attempts;
        try {
            std::filesystem::path output_path = planned_path;
            std::string revised_prompt;
            std::string remote_job_id;
            if (provider_ == Provider::comfyui) {
                ComfyUIMediaResult result = _generate_comfyui_media(index, item, plan, server);
                if (!result.output_format.empty()) {
                    output_path = align_output_path_to_format(output_path, result.output_format);
                }
                output_path = write_media(output_path, result.bytes);
                remote_job_id = std::move(result.prompt_id);
            } else if (plan.generation_mode == GenerationMode::video) {
                // A clip may be gigabytes: it goes to its file as it arrives. A download that
                // fails (or an attempt that ends before it) leaves no file behind.
                NewFileWriter clip(output_path);
                remote_job_id = _generate_video(
                    index, plan, [&clip](std::string_view piece) { clip.write(piece); });
                output_path = claim_media(clip);
            } else {
                OpenAIImageResult result = _generate_image(plan);
                output_path = write_media(output_path, result.bytes);
                revised_prompt = std::move(result.revised_prompt);
            }
            return build_result_entry(run_id, item, index, plan, output_path, EntryStatus::success,
                                      attempts, "", revised_prompt, remote_job_id,
                                      options_.utc_clock);
        } catch (const CancellationRequested&) {
            throw;
        } catch (const std::exception& e) {
            if (server != nullptr && set_comfyui_server_aside(*server, e)) {
                throw ComfyUIServerSetAside{};
            }
            last_error = format_error(e);
            // An account that cannot pay is not asked again, not even for another item's retry.
            if (attempts <= settings_.max_retries && is_transient_error(e) &&
                !is_account_blocking_error_message(last_error) && !nothing_more_to_send()) {
                // In a parallel run the pause of a rate limit holds every worker; the next
                // attempt waits it out.
                const bool paused_all = pause_all_for_rate_limit(e, attempts);
                emit(RetryingItemEvent{index, attempts, settings_.max_retries,
                                       std::string(item.prompt), last_error});
                if (!paused_all) {
                    _sleep_with_cancel(retry_pause_seconds(attempts));
                }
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

OpenAIImageResult BatchGenerator::_generate_image(const GenerationPlan& plan) {
    if (!client_) {
        throw ProviderError("OpenAI client is not available for image generation.");
    }
    return generate_openai_image(*client_, plan, settings_.output_compression);
}

std::string BatchGenerator::_generate_video(int index, const GenerationPlan& plan,
                                            const HttpBodySink& clip) {
    if (!client_) {
        throw ProviderError("OpenAI client is not available for video generation.");
    }
    JobContext context = job_context(index, plan.filename);
    return generate_openai_video(*client_, plan, context, clip,
                                 options_.video_poll_interval_seconds);
}

ComfyUIMediaResult BatchGenerator::_generate_comfyui_media(int index, const PromptItem& item,
                                                           const GenerationPlan& plan,
                                                           ComfyUIServer* server) {
    ComfyUIServer& on = server != nullptr ? *server : *comfyui_in_use_.at(0);
    JobContext context = job_context(index, plan.filename);
    if (options_.comfyui.use_websocket && !on.events_tried) {
        // Opened once, before the first prompt is queued: the server sends a prompt's
        // messages only to a client that is connected while the prompt runs.
        on.events_tried = true;
        on.events =
            std::make_unique<ComfyUIEventStream>(on.settings.local_server_url, comfyui_client_id_,
                                                 options_.comfyui.websocket_connect_timeout);
        on.events->wait_open(context.check_cancel);
        // A server shared with others tells of its websocket once a prompt was queued there,
        // so that one that cannot be reached at all is named only by the notice that sets it
        // aside.
        if (!on.shared) {
            if (auto notice =
                    on.events->take_fallback_notice(options_.comfyui.poll_interval_seconds)) {
                emit(RunNoticeEvent{std::move(*notice)});
            }
        }
    }
    std::string prompt_id;
    if (on.queued_ahead && on.queued_ahead->index == index &&
        on.queued_ahead->final_prompt == plan.final_prompt) {
        prompt_id = std::move(on.queued_ahead->prompt_id);
        on.queued_ahead.reset();
    } else {
        prompt_id = queue_comfyui_prompt(on.settings, workflow_template_, comfyui_client_id_, item,
                                         plan, options_.comfyui);
    }
    context.emit_status(plan.generation_mode, "submitted", COMFYUI_SUBMITTED_PROGRESS, prompt_id);
    if (options_.comfyui.queue_ahead) {
        queue_comfyui_prompt_ahead(on, on.claim_ahead ? on.claim_ahead() : index + 1);
    }
    return await_comfyui_media(on.settings, plan, prompt_id, context, options_.comfyui,
                               on.events.get());
}

void BatchGenerator::queue_comfyui_prompt_ahead(ComfyUIServer& server, int index) {
    if (server.queued_ahead || run_items_ == nullptr || index < 1 ||
        index > static_cast<int>(run_items_->size()) ||
        (cancel_event_ && cancel_event_->is_set())) {
        return;
    }
    const PromptItem& item = *(*run_items_)[static_cast<std::size_t>(index - 1)];
    try {
        // Only the prompt text and the mode matter here; the item's name is planned in turn.
        const GenerationPlan plan = build_generation_plan(item, index, settings_, output_folder_);
        ComfyUIServer::QueuedAhead ahead;
        ahead.index = index;
        ahead.final_prompt = plan.final_prompt;
        ahead.prompt_id = queue_comfyui_prompt(server.settings, workflow_template_,
                                               comfyui_client_id_, item, plan, options_.comfyui);
        server.queued_ahead = std::move(ahead);
    } catch (const std::exception&) {
        // The item's first attempt plans and queues it again, and meets the failure in turn.
    }
}

void BatchGenerator::withdraw_comfyui_prompt_ahead(ComfyUIServer& server) {
    if (!server.queued_ahead) {
        return;
    }
    const Json body = {{"delete", Json::array({server.queued_ahead->prompt_id})}};
    server.queued_ahead.reset();
    try {
        comfyui_request_bytes(server.settings, "POST", "/queue", &body,
                              options_.comfyui.request_timeout, options_.comfyui.max_answer_bytes);
    } catch (const std::exception&) {
        // Best effort: the prompt then runs and its file stays on the server.
    }
}

bool BatchGenerator::set_comfyui_server_aside(ComfyUIServer& server, const std::exception& error) {
    // An answer that did not come in time counts as well: the server is not working for us.
    if (!server.shared || (dynamic_cast<const ComfyUIUnreachableError*>(&error) == nullptr &&
                           dynamic_cast<const ComfyUITimeoutError*>(&error) == nullptr)) {
        return false;
    }
    {
        std::lock_guard lock(paths_mutex_);
        if (server.set_aside) {
            return true;
        }
        if (comfyui_servers_left_ <= 1) {
            // The last one left: its items fail as they would in a run over one server.
            return false;
        }
        --comfyui_servers_left_;
        server.set_aside = true;
    }
    emit(RunNoticeEvent{"ComfyUI server " +
                        normalize_local_server_url(server.settings.local_server_url) +
                        " cannot be reached; it is set aside for the rest of this run."});
    return true;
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

std::filesystem::path BatchGenerator::write_media(const std::filesystem::path& path,
                                                  std::string_view bytes) {
    NewFileWriter file(path);
    file.write(bytes);
    return claim_media(file);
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
