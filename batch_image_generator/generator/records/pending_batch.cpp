#include "batch_image_generator/generator/records/pending_batch.h"

#include <algorithm>
#include <system_error>

#include "batch_image_generator/support/atomic_file.h"
#include "batch_image_generator/support/errors.h"
#include "batch_image_generator/support/files.h"
#include "batch_image_generator/support/json_reader.h"
#include "batch_image_generator/support/json_text.h"

namespace tk {
namespace {

constexpr std::string_view PREFIX = ".openai-batch-";
constexpr std::string_view SUFFIX = ".json";

const Json& required(const Json& object, std::string_view key) {
    const auto it = object.find(key);
    if (it == object.end()) {
        throw InvalidContentError("The pending batch record has no \"" + std::string(key) + "\".");
    }
    return *it;
}

std::string text(const Json& object, std::string_view key) {
    return json_member_text(object, key);
}

int number(const Json& object, std::string_view key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_number_integer() ? it->get<int>() : 0;
}

PromptItem item_from_json(const Json& json) {
    PromptItem item;
    item.prompt = text(json, "prompt");
    item.asset_id = text(json, "asset_id");
    item.category = text(json, "category");
    item.filename_prefix = text(json, "filename_prefix");
    item.background = text(json, "background");
    item.size = text(json, "size");
    item.quality = text(json, "quality");
    item.seconds = text(json, "seconds");
    item.source = text(json, "source");
    item.row_number = number(json, "row_number");
    return item;
}

GenerationPlan plan_from_json(const Json& json) {
    GenerationPlan plan;
    plan.provider = parse_provider(text(json, "provider")).value_or(Provider::openai);
    plan.generation_mode =
        parse_generation_mode(text(json, "generation_mode")).value_or(GenerationMode::image);
    plan.prompt = text(json, "prompt");
    plan.final_prompt = text(json, "final_prompt");
    plan.filename = text(json, "filename");
    plan.output_path = path_from_utf8(text(json, "output_path"));
    plan.category = text(json, "category");
    plan.background = text(json, "background");
    plan.size = text(json, "size");
    plan.seconds = text(json, "seconds");
    plan.quality = text(json, "quality");
    plan.model = text(json, "model");
    plan.output_format = text(json, "output_format");
    plan.local_preset = text(json, "local_preset");
    return plan;
}

}  // namespace

Json PendingBatch::to_json() const {
    Json json = Json::object();
    json["run_id"] = run_id;
    json["created_at"] = created_at;
    json["total_items"] = total_items;
    json["batch_ids"] = batch_ids;
    Json list = Json::array();
    for (const PendingBatchItem& item : items) {
        Json entry = Json::object();
        entry["custom_id"] = item.custom_id;
        entry["index"] = item.index;
        entry["part"] = item.part;
        entry["item"] = item.item.as_dict();
        entry["plan"] = item.plan.to_json();
        entry["body"] = item.body;
        list.push_back(std::move(entry));
    }
    json["items"] = std::move(list);
    return json;
}

PendingBatch PendingBatch::from_json(const Json& json) {
    if (!json.is_object()) {
        throw InvalidContentError("The pending batch record is not a JSON object.");
    }
    PendingBatch batch;
    batch.run_id = text(json, "run_id");
    if (batch.run_id.empty()) {
        throw InvalidContentError("The pending batch record has no \"run_id\".");
    }
    batch.created_at = text(json, "created_at");
    batch.total_items = number(json, "total_items");
    for (const Json& id : required(json, "batch_ids")) {
        batch.batch_ids.push_back(id.is_string() ? id.get<std::string>() : std::string());
    }
    for (const Json& entry : required(json, "items")) {
        PendingBatchItem item;
        item.custom_id = text(entry, "custom_id");
        item.index = number(entry, "index");
        item.part = number(entry, "part");
        item.item = item_from_json(required(entry, "item"));
        item.plan = plan_from_json(required(entry, "plan"));
        item.body = required(entry, "body");
        if (item.custom_id.empty() || item.part < 0 ||
            item.part >= static_cast<int>(batch.batch_ids.size())) {
            throw InvalidContentError(
                "The pending batch record holds an item without its "
                "custom_id or batch.");
        }
        batch.items.push_back(std::move(item));
    }
    return batch;
}

std::filesystem::path pending_batch_path(const std::filesystem::path& output_folder,
                                         std::string_view run_id) {
    return output_folder /
           path_from_utf8(std::string(PREFIX) + std::string(run_id) + std::string(SUFFIX));
}

std::vector<std::filesystem::path> find_pending_batches(
    const std::filesystem::path& output_folder) {
    std::vector<std::filesystem::path> found;
    std::error_code error;
    std::filesystem::directory_iterator it(output_folder, error);
    for (const std::filesystem::directory_iterator end; !error && it != end; it.increment(error)) {
        const std::string name = path_to_utf8(it->path().filename());
        if (name.starts_with(PREFIX) && name.ends_with(SUFFIX) &&
            name.size() > PREFIX.size() + SUFFIX.size() && it->is_regular_file(error)) {
            found.push_back(it->path());
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

void save_pending_batch(const std::filesystem::path& output_folder, const PendingBatch& batch) {
    write_file_atomically(pending_batch_path(output_folder, batch.run_id),
                          batch.to_json().dump(1, ' ', false, Json::error_handler_t::replace));
}

PendingBatch load_pending_batch(const std::filesystem::path& path) {
    std::error_code error;
    const std::optional<std::string> content = read_whole_file(path, error);
    if (!content) {
        throw InvalidContentError("Could not read the pending batch record " + path_to_utf8(path) +
                                  ": " + error.message());
    }
    Json json;
    if (!read_json_value(*content, json)) {
        throw InvalidContentError("The pending batch record " + path_to_utf8(path) +
                                  " is not JSON.");
    }
    try {
        return PendingBatch::from_json(json);
    } catch (const InvalidContentError& e) {
        throw InvalidContentError(std::string(e.what()) + " (" + path_to_utf8(path) + ")");
    }
}

void remove_pending_batch(const std::filesystem::path& output_folder, std::string_view run_id) {
    std::error_code ignored;
    std::filesystem::remove(pending_batch_path(output_folder, run_id), ignored);
}

}  // namespace tk
