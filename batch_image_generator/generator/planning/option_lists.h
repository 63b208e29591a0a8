#pragma once
// The choices the settings menus offer, in menu order. Shared by the window and the command line
// so that both keep or replace a value by the same lists.

#include <string>
#include <vector>

namespace tk {

inline const std::vector<std::string> PROVIDERS = {"openai", "comfyui"};
inline const std::vector<std::string> GENERATION_MODES = {"image", "video"};
inline const std::vector<std::string> IMAGE_MODELS = {"gpt-image-1.5", "gpt-image-1",
                                                      "gpt-image-1-mini", "dall-e-3", "dall-e-2"};
inline const std::vector<std::string> IMAGE_SIZES = {"1024x1024", "1536x1024", "1024x1536"};
inline const std::vector<std::string> IMAGE_QUALITIES = {"low", "medium", "high"};
inline const std::vector<std::string> IMAGE_FORMATS = {"png", "webp", "jpeg"};
inline const std::vector<std::string> COMFYUI_IMAGE_OUTPUTS = {"png", "webp", "jpeg"};
inline const std::vector<std::string> COMFYUI_VIDEO_OUTPUTS = {"mp4", "webm", "gif"};
inline const std::vector<std::string> VIDEO_MODELS = {"sora-2", "sora-2-pro", "sora-2-2025-12-08",
                                                      "sora-2-2025-10-06", "sora-2-pro-2025-10-06"};
inline const std::vector<std::string> VIDEO_SIZES = {"1280x720",  "720x1280",  "1792x1024",
                                                     "1024x1792", "1920x1080", "1080x1920"};
inline const std::vector<std::string> VIDEO_SECONDS = {"4", "8", "12", "16", "20"};
inline const std::vector<std::string> COMFYUI_WORKFLOW_VALUES = {"workflow-defined"};
inline const std::string COMFYUI_MODEL_FOLDER_PLACEHOLDER = "checkpoints";
inline const std::string COMFYUI_MODEL_PLACEHOLDER = "workflow-defined";

}  // namespace tk
