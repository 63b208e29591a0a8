#pragma once
// Exit codes of tessaline-korvanta-batch.

namespace tk::cli {

inline constexpr int EXIT_OK = 0;            // every item succeeded
inline constexpr int EXIT_ITEMS_FAILED = 1;  // at least one item failed
inline constexpr int EXIT_USAGE = 2;         // usage, start-check or runner construction errors
inline constexpr int EXIT_RECORDS = 3;       // the run records could not be written
inline constexpr int EXIT_STOPPED = 130;     // stopped by the user (Ctrl-C)

}  // namespace tk::cli
