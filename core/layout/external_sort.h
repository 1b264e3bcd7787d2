#pragma once

// Sorting files of fixed-size spill records with bounded memory: runs of at most 16 MiB sorted in memory,
// then two-way merges arranged like a binary counter. Every function returns a new spill file positioned
// at its start, or null after reporting "<what>: ..." as an error. Inputs of the sorts are read from their
// start and left open; the merges consume (close) both inputs.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/error_handler.h"
#include "layout/spill.h"

namespace lumo::layout {

// Records per sorted run (0 in the calls below means these).
inline constexpr uint64_t ORIGIN_RUN_RECORDS = uint64_t(1) << 20;
inline constexpr uint64_t ROW_RUN_RUN_RECORDS = uint64_t(1) << 19;
inline constexpr uint64_t SPILL_RUN_RECORDS = 699050;

// Row order: y, then x; column order: x, then y.
std::FILE* sort_origins(std::FILE* input, uint64_t count, bool column_order, ErrorHandler& error,
                        const std::string& what, const std::string& temp_dir, uint64_t run_records = 0);
// By start, count, step, fixed.
std::FILE* sort_row_runs(std::FILE* input, uint64_t count, ErrorHandler& error, const std::string& what,
                         const std::string& temp_dir, uint64_t run_records = 0);
// By the alias of the group (the group itself when the table is empty or does not reach it), then y, then x.
std::FILE* sort_spill_records(std::FILE* input, uint64_t count, const std::vector<uint64_t>& group_alias,
                              ErrorHandler& error, const std::string& what, const std::string& temp_dir,
                              uint64_t run_records = 0);

// Merges of two sorted runs; on equal keys the first input's record comes first.
std::FILE* merge_origin_runs(std::FILE* first, std::FILE* second, bool column_order, ErrorHandler& error,
                             const std::string& what, const std::string& temp_dir);
std::FILE* merge_row_runs(std::FILE* first, std::FILE* second, ErrorHandler& error, const std::string& what,
                          const std::string& temp_dir);
std::FILE* merge_spill_runs(std::FILE* first, std::FILE* second, const std::vector<uint64_t>& group_alias,
                            ErrorHandler& error, const std::string& what, const std::string& temp_dir);

}  // namespace lumo::layout
