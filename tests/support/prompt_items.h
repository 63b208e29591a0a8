#pragma once
// Items for tests. A PromptItem views text it does not own and cannot be copied; these make a
// second record with the same views, or an item that owns a copy of the text.

#include "batch_image_generator/models.h"

namespace tk {

// A record with the same views as `item` (valid as long as the text `item` views).
inline PromptItem copy_of(const PromptItem& item) {
    return PromptItem{item.prompt,     item.asset_id,  item.category, item.filename_prefix,
                      item.background, item.size,      item.quality,  item.seconds,
                      item.source,     item.row_number};
}

// An item that owns a copy of the text of `item`.
inline PromptItemPtr owned_copy(const PromptItem& item) {
    return make_prompt_item(PromptItemValues{
        std::string(item.prompt), std::string(item.asset_id), std::string(item.category),
        std::string(item.filename_prefix), std::string(item.background), std::string(item.size),
        std::string(item.quality), std::string(item.seconds), std::string(item.source),
        item.row_number});
}

}  // namespace tk
