#pragma once
// Items for tests that were written when an item could not be copied; a PromptItem is a plain
// value now, so these are simple copies.

#include "batch_image_generator/models.h"

namespace tk {

// The field values of an item made by hand (an item is its own value record).
using PromptItemValues = PromptItem;

// A copy of `item`.
inline PromptItem copy_of(const PromptItem& item) {
    return item;
}

// A shared copy of `item`.
inline PromptItemPtr owned_copy(const PromptItem& item) {
    return make_prompt_item(item);
}

}  // namespace tk
