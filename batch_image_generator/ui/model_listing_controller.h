#pragma once
// The model lists the window reads off the UI thread: the ComfyUI server's model folders and
// models, and the OpenAI account's models. Each answer arrives as a signal on the UI thread; an
// answer that was cancelled or replaced meanwhile is dropped.

#include <QObject>

#include <cstdint>
#include <string>
#include <vector>

#include "batch_image_generator/generator/providers/openai/openai_client.h"
#include "batch_image_generator/generator/providers/openai/openai_models.h"

namespace tk::ui {

// What "Refresh Models" fetched: the folder list and the model list of the folder that the
// answer leads to. An error text replaces a list that failed.
struct ComfyUIModelListing {
    std::vector<std::string> folders;
    std::string folders_error;
    std::string folder;
    std::vector<std::string> models;
    std::string models_error;
};

// The model list of one folder; an error text replaces a list that failed.
struct ComfyUIModelLoad {
    std::string server;
    std::string folder;
    std::vector<std::string> models;
    std::string error;
    bool log_result = false;
};

// What a read of the OpenAI account's list brought: the models, or an error text.
struct OpenAIModelListing {
    std::vector<OpenAIModel> models;
    std::string error;
    bool report_failure = false;
};

class ModelListingController : public QObject {
    Q_OBJECT
  public:
    explicit ModelListingController(QObject* parent = nullptr);

    // Lists the server's model folders and then the models of the folder the refresh leads to
    // (`current_folder` when the server reports it, else "checkpoints", else the first).
    void list_comfyui(std::string server, std::string current_folder);
    // Stops waiting for that listing; its answer, when it comes, is dropped.
    void cancel_comfyui_listing();
    bool listing_comfyui() const { return comfyui_listing_ != 0; }

    // Loads one folder's models; a load under way is for an older choice and is dropped.
    void load_comfyui_models(std::string server, std::string folder, bool log_result);
    void drop_comfyui_model_load();
    bool loading_comfyui_models() const { return comfyui_load_ != 0; }

    // Reads the OpenAI account's models.
    void list_openai(OpenAIClientOptions options, bool report_failure);
    // Stops waiting for that read; its answer, when it comes, is dropped.
    void cancel_openai_listing();
    bool listing_openai() const { return openai_listing_ != 0; }

  signals:
    void comfyui_listed(const tk::ui::ComfyUIModelListing& listing);
    void comfyui_models_loaded(const tk::ui::ComfyUIModelLoad& load);
    void openai_listed(const tk::ui::OpenAIModelListing& listing);

  private:
    // The ticket of the request whose answer is awaited (0: none); each request takes a new one.
    std::uint64_t comfyui_listing_ = 0;
    std::uint64_t comfyui_load_ = 0;
    std::uint64_t openai_listing_ = 0;
    std::uint64_t last_ticket_ = 0;
};

// The folder whose models a refresh loads: `current` when the server reports it, else
// "checkpoints" when reported, else the first folder.
std::string folder_after_refresh(const std::vector<std::string>& folders,
                                 const std::string& current);

}  // namespace tk::ui
