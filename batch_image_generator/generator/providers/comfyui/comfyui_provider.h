#pragma once
// The ComfyUI provider: a run's prompts go to one or more ComfyUI servers, one lane each. On
// each server the next item's prompt is queued while the current one runs, so the server never
// waits for our download and records; each server has its own websocket for the run's client
// id, falling back to polling the history on its own. A server that cannot be reached is set
// aside for the rest of the run, unless it is the last one left; so is one whose tries keep
// failing with server errors, or whose connection broke in the middle of an item (the item
// starts afresh on another server).

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "batch_image_generator/generator/providers/comfyui/comfyui_jobs.h"
#include "batch_image_generator/generator/providers/provider.h"
#include "batch_image_generator/models.h"
#include "batch_image_generator/support/json.h"

namespace tk {

// How many tries in a row that fail with a server error (500 and above) set a server aside in
// a run over several servers; until then each such item goes to another server.
inline constexpr int COMFYUI_SERVER_ERRORS_TO_SET_ASIDE = 3;

class ComfyUIProviderSession final : public ProviderSession {
  public:
    // Loads the settings' workflow (throws its error) and takes the settings' server, then
    // `extra_servers` (each normalized; repeats of an address are dropped).
    ComfyUIProviderSession(const RunSettings& settings,
                           const std::vector<std::string>& extra_servers, ComfyUIJobOptions options,
                           std::string client_id);
    ~ComfyUIProviderSession() override;

    // The seed, numbered by the item's name position (a run that leaves out what is done seeds
    // the rest alike), and the workflow inputs the item sets.
    PlanExtras plan_extras() const override;
    // None: ComfyUI has no half-price batches.
    HalfPriceService* half_price_service() override;
    int lanes() const override;
    // Names the servers in a run notice when there are several.
    void check_before_run(JobContext& context, const PromptItems& items) override;
    GeneratedMedia generate(int lane, ItemJob& job, MediaSink& sink) override;
    // Withdraws the prompt queued ahead on `lane` for item `index` when it ended without taking it.
    void item_ended(int lane, int index) override;
    // Withdraws the prompt queued ahead on `lane` and closes its websocket.
    void withdraw_queued(int lane) override;

    const std::optional<Json>& workflow_template() const { return workflow_template_; }
    // The settings' server first, then the extra ones.
    const std::vector<std::string>& servers() const { return servers_; }

  private:
    struct Lane;

    // Queues the prompt of `next` ahead on `lane`, unless one is queued there already or a stop
    // was requested; a failure is left for that item's own first attempt to meet.
    void queue_ahead(Lane& lane, const PlannedItem& next, JobContext& context);
    void withdraw_ahead(Lane& lane);
    // In a run over several servers: sets `lane` aside after `error` when that says its server
    // cannot be reached (or it answered with server errors COMFYUI_SERVER_ERRORS_TO_SET_ASIDE
    // times in a row) and another server is still in use. Gives the notice.
    bool set_aside(Lane& lane, const std::exception& error, JobContext& context);
    // In a run over several servers with another one still in use: true when the item of a
    // try that failed with `error` (a server error) is to go to another server.
    bool give_back(const std::exception& error);

    RunSettings settings_;
    ComfyUIJobOptions options_;
    std::string client_id_;
    std::optional<Json> workflow_template_;
    std::vector<std::string> servers_;
    std::vector<std::unique_ptr<Lane>> lanes_;
    // How many lanes are not set aside.
    int lanes_left_ = 0;
    std::mutex mutex_;
};

}  // namespace tk
