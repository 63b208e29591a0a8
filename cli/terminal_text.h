#pragma once
// Text shown on the terminal comes from services, prompt files and the command line itself; a
// control character in it would act on the screen (clear it, ring the bell, move the cursor).

#include <string>
#include <string_view>

namespace tk::cli {

// `text` with every control character written out as an escape: tab, line feed and carriage
// return as \t, \n and \r, other C0 controls and DEL as \xNN (ESC is \x1b), the C1 controls
// U+0080..U+009F as \u0080..\u009f, the bidirectional marks, embeddings, overrides and isolates
// (U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069), the line and paragraph separators
// (U+2028, U+2029), the zero-width space (U+200B) and the byte-order mark (U+FEFF) as \uNNNN, the
// tag characters U+E0000..U+E007F as \UNNNNNNNN (\U000e0041), and bytes that are not UTF-8 as
// \xNN. Everything else, multi-byte UTF-8 included, is kept. With `keep_line_breaks`, line
// feeds stay as they are.
std::string terminal_text(std::string_view text, bool keep_line_breaks = false);

}  // namespace tk::cli
