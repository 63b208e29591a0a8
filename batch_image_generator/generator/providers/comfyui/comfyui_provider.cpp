#include "batch_image_generator/generator/providers/comfyui/comfyui_provider.h"

#include <algorithm>
#include <utility>

#include "batch_image_generator/generator/planning/naming.h"
#include "batch_image_generator/generator/planning/workflow_values.h"
#include "batch_image_generator/generator/providers/comfyui/comfyui_checks.h"
#include "batch_image_generator/generator/providers/comfyui/comfyui_errors.h"
#include "batch_image_generator/generator/providers/comfyui/comfyui_http.h"
#include "batch_image_generator/generator/providers/comfyui/comfyui_workflow.h"
#include "batch_image_generator/generator/providers/comfyui/comfyui_ws.h"

namespace tk {
namespace {

// The longest a withdrawal of a prompt queued ahead may take.
constexpr std::chrono::milliseconds WITHDRAW_TIMEOUT{5000};

// True when a stop was requested (the context's checkpoint would throw).
bool stop_requested(const JobContext& context) {
    if (!context.check_cancel) {
        return false;
    }
    try {
        context.check_cancel();
    } catch (const CancellationRequested&) {
        return true;
    }
    return false;
}

std::string set_aside_notice(const std::string& server_url) {
    return "ComfyUI server " + normalize_local_server_url(server_url) +
           " cannot be reached; it is set aside for the rest of this run.";
}

}  // namespace

// One server in use, with what the run keeps for it.
struct ComfyUIProviderSession::Lane {
    // The run's settings with this server's address.
    RunSettings settings;
    // The server's websocket for this run, opened before the first prompt is queued there.
    std::unique_ptr<ComfyUIEventStream> events;
    bool events_tried = false;
    // The prompt queued here for the item this lane runs next, taken by that item's first
    // attempt.
    struct QueuedAhead {
        int index = 0;
        std::string final_prompt;
        std::string prompt_id;
    };
    std::optional<QueuedAhead> queued_ahead;
    bool set_aside = false;
    // Tries in a row that failed with a server error.
    int server_errors = 0;
};

ComfyUIProviderSession::ComfyUIProviderSession(const RunSettings& settings,
                                               const std::vector<std::string>& extra_servers,
                                               ComfyUIJobOptions options, std::string client_id)
    : settings_(settings), options_(std::move(options)), client_id_(std::move(client_id)) {
    workflow_template_ = load_comfyui_workflow(settings_.local_workflow_path);
    servers_.push_back(normalize_local_server_url(settings_.local_server_url));
    for (const std::string& extra : extra_servers) {
        std::string url = normalize_local_server_url(extra);
        if (std::find(servers_.begin(), servers_.end(), url) == servers_.end()) {
            servers_.push_back(std::move(url));
        }
    }
}

ComfyUIProviderSession::~ComfyUIProviderSession() = default;

PlanExtras ComfyUIProviderSession::plan_extras() const {
    return [seeds = SeedSource(parse_seed_choice(settings_.seed).value_or(SeedChoice{})),
            settings = settings_](GenerationPlan& plan, const PromptItem& item,
                                  int name_position) mutable {
        plan.seed = seeds.seed_for(name_position);
        plan.inputs = planned_workflow_inputs(item, settings);
    };
}

HalfPriceService* ComfyUIProviderSession::half_price_service() {
    return nullptr;
}

int ComfyUIProviderSession::lanes() const {
    return static_cast<int>(servers_.size());
}

void ComfyUIProviderSession::check_before_run(JobContext& context, const PromptItems& items) {
    // Every run starts with fresh lanes: no websocket, nothing queued, no server set aside.
    lanes_.clear();
    for (std::size_t i = 0; i < servers_.size(); ++i) {
        auto lane = std::make_unique<Lane>();
        lane->settings = settings_;
        if (i > 0) {
            lane->settings.local_server_url = servers_[i];
        }
        lanes_.push_back(std::move(lane));
    }
    lanes_left_ = static_cast<int>(lanes_.size());
    if (servers_.size() > 1 && context.emit_notice) {
        std::string names;
        for (const std::string& url : servers_) {
            names += (names.empty() ? "" : ", ") + url;
        }
        context.emit_notice("ComfyUI servers: " + names);
    }
    // Every server of the run is asked before anything is queued anywhere. Of several, one
    // that does not answer at all is set aside and the others share the batch; a workflow
    // that does not fit a server that answers stops the run.
    std::optional<ComfyUIServerDownError> first_down;
    for (const auto& lane : lanes_) {
        context.check_cancel();
        try {
            check_comfyui_server(lane->settings.local_server_url, *workflow_template_,
                                 lane->settings, options_.request_timeout, items);
        } catch (const ComfyUIServerDownError& down) {
            if (lanes_.size() < 2) {
                throw;
            }
            if (!first_down) {
                first_down = down;
            }
            lane->set_aside = true;
            --lanes_left_;
        }
    }
    if (lanes_left_ == 0) {
        throw *first_down;
    }
    for (const auto& lane : lanes_) {
        if (lane->set_aside && context.emit_notice) {
            context.emit_notice(set_aside_notice(lane->settings.local_server_url));
        }
    }
}

GeneratedMedia ComfyUIProviderSession::generate(int lane_index, ItemJob& job, MediaSink& sink) {
    Lane& lane = *lanes_.at(static_cast<std::size_t>(lane_index));
    if (lane.set_aside) {
        // Set aside before the run: its items go to the others.
        throw LaneSetAside{};
    }
    JobContext& context = job.context;
    const GenerationPlan& plan = *job.planned.plan;
    ComfyUIMediaResult result;
    try {
        if (options_.use_websocket && !lane.events_tried) {
            // Opened once, before the first prompt is queued: the server sends a prompt's
            // messages only to a client that is connected while the prompt runs.
            lane.events_tried = true;
            lane.events = std::make_unique<ComfyUIEventStream>(
                lane.settings.local_server_url, client_id_, options_.websocket_connect_timeout);
            lane.events->wait_open(context.check_cancel);
            // A server shared with others tells of its websocket once a prompt was queued
            // there, so that one that cannot be reached at all is named only by the notice that
            // sets it aside.
            if (lanes_.size() == 1 && context.emit_notice) {
                if (auto notice =
                        lane.events->take_fallback_notice(options_.poll_interval_seconds)) {
                    context.emit_notice(*notice);
                }
            }
        }
        std::string prompt_id;
        if (lane.queued_ahead && lane.queued_ahead->index == job.planned.index &&
            lane.queued_ahead->final_prompt == plan.final_prompt) {
            prompt_id = std::move(lane.queued_ahead->prompt_id);
            lane.queued_ahead.reset();
        } else {
            prompt_id = queue_comfyui_prompt(lane.settings, workflow_template_, client_id_,
                                             *job.planned.item, plan, options_);
        }
        context.emit_status(plan.generation_mode, "submitted", COMFYUI_SUBMITTED_PROGRESS,
                            prompt_id);
        if (options_.queue_ahead && job.claim_next) {
            if (const std::optional<PlannedItem> next = job.claim_next()) {
                queue_ahead(lane, *next, context);
            }
        }
        result = await_comfyui_media(lane.settings, plan, prompt_id, context, options_,
                                     lane.events.get());
    } catch (const CancellationRequested&) {
        throw;
    } catch (const std::exception& error) {
        const bool server_error = dynamic_cast<const ComfyUIServerError*>(&error) != nullptr;
        lane.server_errors = server_error ? lane.server_errors + 1 : 0;
        if (set_aside(lane, error, context)) {
            // This server takes nothing more; its items go to the others.
            withdraw_ahead(lane);
            throw LaneSetAside{};
        }
        if (give_back(error)) {
            throw ItemGivenBack{};
        }
        throw;
    }
    lane.server_errors = 0;
    std::filesystem::path path = plan.output_path;
    if (!result.output_format.empty()) {
        path = align_output_path_to_format(path, result.output_format);
    }
    GeneratedMedia media;
    media.path = sink.save(path, result.bytes);
    media.remote_job_id = std::move(result.prompt_id);
    return media;
}

void ComfyUIProviderSession::item_ended(int lane_index, int index) {
    Lane& lane = *lanes_.at(static_cast<std::size_t>(lane_index));
    // Queued ahead for this very item, which ended before it took the prompt (its folder could
    // not be made, or it had no attempt): nothing will take it now.
    if (lane.queued_ahead && lane.queued_ahead->index == index) {
        withdraw_ahead(lane);
    }
}

void ComfyUIProviderSession::withdraw_queued(int lane_index) {
    Lane& lane = *lanes_.at(static_cast<std::size_t>(lane_index));
    withdraw_ahead(lane);
    lane.events.reset();
    lane.events_tried = false;
}

void ComfyUIProviderSession::queue_ahead(Lane& lane, const PlannedItem& next, JobContext& context) {
    if (lane.queued_ahead || next.item == nullptr || next.plan == nullptr ||
        stop_requested(context)) {
        return;
    }
    try {
        Lane::QueuedAhead ahead;
        ahead.index = next.index;
        ahead.final_prompt = next.plan->final_prompt;
        ahead.prompt_id = queue_comfyui_prompt(lane.settings, workflow_template_, client_id_,
                                               *next.item, *next.plan, options_);
        lane.queued_ahead = std::move(ahead);
    } catch (const std::exception&) {
        // The item's first attempt queues it again, and meets the failure in turn.
    }
}

void ComfyUIProviderSession::withdraw_ahead(Lane& lane) {
    if (!lane.queued_ahead) {
        return;
    }
    const Json body = {{"delete", Json::array({lane.queued_ahead->prompt_id})}};
    lane.queued_ahead.reset();
    try {
        // Also after a stop, but never for long: a server that does not answer soon keeps the
        // prompt.
        comfyui_request_bytes(lane.settings, "POST", "/queue", &body,
                              std::min(options_.request_timeout, WITHDRAW_TIMEOUT),
                              options_.max_answer_bytes);
    } catch (const std::exception&) {
        // Best effort: the prompt then runs and its file stays on the server.
    }
}

bool ComfyUIProviderSession::set_aside(Lane& lane, const std::exception& error,
                                       JobContext& context) {
    // An answer that did not come in time counts as well: the server is not working for us;
    // so does a server that keeps failing with server errors.
    const bool unreachable = dynamic_cast<const ComfyUIUnreachableError*>(&error) != nullptr ||
                             dynamic_cast<const ComfyUITimeoutError*>(&error) != nullptr;
    const bool failing = lane.server_errors >= COMFYUI_SERVER_ERRORS_TO_SET_ASIDE;
    if (lanes_.size() < 2 || (!unreachable && !failing)) {
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        if (lane.set_aside) {
            return true;
        }
        if (lanes_left_ <= 1) {
            // The last one left: its items fail as they would in a run over one server.
            return false;
        }
        --lanes_left_;
        lane.set_aside = true;
    }
    if (context.emit_notice) {
        context.emit_notice(
            unreachable
                ? set_aside_notice(lane.settings.local_server_url)
                : "ComfyUI server " + normalize_local_server_url(lane.settings.local_server_url) +
                      " failed with server errors " + std::to_string(lane.server_errors) +
                      " times in a row; it is set aside for the rest of this run.");
    }
    return true;
}

bool ComfyUIProviderSession::give_back(const std::exception& error) {
    if (lanes_.size() < 2 || dynamic_cast<const ComfyUIServerError*>(&error) == nullptr) {
        return false;
    }
    std::lock_guard lock(mutex_);
    return lanes_left_ > 1;
}

}  // namespace tk
