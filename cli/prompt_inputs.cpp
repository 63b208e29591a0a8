#include "cli/prompt_inputs.h"

#include <iostream>
#include <iterator>

#include "batch_image_generator/parsing.h"
#include "batch_image_generator/support/errors.h"
#include "batch_image_generator/support/text.h"

namespace tk::cli {

PromptItems load_inputs(const std::vector<std::string>& inputs) {
    PromptItems all;
    for (const auto& input : inputs) {
        PromptItems items;
        if (input == "-") {
            const std::string text((std::istreambuf_iterator<char>(std::cin)),
                                   std::istreambuf_iterator<char>());
            if (looks_like_utf16(text)) {
                throw InvalidContentError(
                    "standard input is UTF-16 text. Send it as UTF-8 and try again.");
            }
            items = parse_text_prompts(text);
        } else {
            items = parse_prompt_file(input);
        }
        all.insert(all.end(), items.begin(), items.end());
    }
    return all;
}

}  // namespace tk::cli
