#include "batch_image_generator/generator/run/events.h"

namespace tk {
namespace {

Json item_json(const PromptItemPtr& item) {
    return item ? item->as_dict() : Json(nullptr);
}

}  // namespace

Json RunStartedEvent::to_json() const {
    Json out = Json::object();
    out["type"] = type;
    out["total"] = total;
    out["run_id"] = run_id;
    out["provider"] = to_text(provider);
    out["generation_mode"] = to_text(generation_mode);
    return out;
}

Json ItemStartedEvent::to_json() const {
    Json out = Json::object();
    out["type"] = type;
    out["index"] = index;
    out["total"] = total;
    out["prompt"] = prompt;
    out["filename"] = filename;
    out["generation_mode"] = to_text(generation_mode);
    return out;
}

Json ItemStatusEvent::to_json() const {
    Json out = Json::object();
    out["type"] = type;
    out["index"] = index;
    out["filename"] = filename;
    out["generation_mode"] = to_text(generation_mode);
    out["status"] = status;
    out["progress"] = progress;
    out["remote_job_id"] = remote_job_id;
    return out;
}

Json RetryingItemEvent::to_json() const {
    Json out = Json::object();
    out["type"] = type;
    out["index"] = index;
    out["attempt"] = attempt;
    out["max_retries"] = max_retries;
    out["prompt"] = prompt;
    out["error"] = error;
    return out;
}

Json ItemCompletedEvent::to_json() const {
    Json out = Json::object();
    out["type"] = type;
    out["index"] = index;
    out["total"] = total;
    out["entry"] = entry.to_json();
    out["item"] = item_json(item);
    return out;
}

Json RunFinishedEvent::to_json() const {
    Json out = Json::object();
    out["type"] = type;
    out["run_id"] = run_id;
    out["cancelled"] = cancelled;
    out["successes"] = successes;
    out["failures"] = failures;
    Json items = Json::array();
    for (const auto& item : failed_items) {
        items.push_back(item_json(item));
    }
    out["failed_items"] = std::move(items);
    out["error"] = error;
    if (!refused.empty()) {
        out["refused"] = refused;
    }
    return out;
}

Json RunNoticeEvent::to_json() const {
    Json out = Json::object();
    out["type"] = type;
    out["message"] = message;
    return out;
}

Json BatchStatusEvent::to_json() const {
    Json out = Json::object();
    out["type"] = type;
    out["batch_id"] = batch_id;
    out["status"] = status;
    out["total"] = total;
    out["completed"] = completed;
    out["failed"] = failed;
    return out;
}

std::string_view event_type(const Event& event) {
    return std::visit([](const auto& e) { return std::string_view(e.type); }, event);
}

Json event_to_json(const Event& event) {
    return std::visit([](const auto& e) { return e.to_json(); }, event);
}

}  // namespace tk
