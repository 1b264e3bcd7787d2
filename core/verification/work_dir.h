#pragma once

// The private working directory of one verification run and the checks shared by the engines: runset
// file variables, input files, and the destination of the kept results database.

#include <filesystem>
#include <string>
#include <vector>

#include "base/error_handler.h"
#include "verification/request.h"

namespace lumo {

// A directory that exists from its creation until this object is destroyed, which removes it with
// everything in it (links inside are removed, never followed). Empty when creation failed.
class WorkDir {
public:
    WorkDir() = default;
    explicit WorkDir(std::filesystem::path directory) : path_(std::move(directory)) {}
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;
    WorkDir(WorkDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    WorkDir& operator=(WorkDir&& other) noexcept;
    ~WorkDir() { remove(); }

    bool empty() const { return path_.empty(); }
    const std::filesystem::path& path() const { return path_; }
    // UTF-8 text of the directory, and of a file inside it.
    std::string text() const { return path_.string(); }
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    // Removes the directory now (errors ignored); the object is empty afterwards.
    void remove() noexcept;

private:
    std::filesystem::path path_;
};

// Whether `path` names a regular file (or a link to one); false for an empty path and on any error.
bool is_regular_file(const std::string& path);

// Attempts at a fresh name before giving up.
constexpr int WORK_DIR_ATTEMPTS = 8;

// "lumora_verify_<counter>_<random>" under the temporary directory, created with mode 0700.
WorkDir make_work_dir(ErrorHandler& error);
// The same under `base`.
WorkDir make_work_dir_in(const std::filesystem::path& base, ErrorHandler& error);

// Runset variable names of the layout, the results database and the schematic (empty for DRC).
struct RunsetVariables {
    std::string layout = "gdsfile";
    std::string results = "resultsfile";
    std::string schematic;
};

// The file variables of a KLayout run, from the defaults and `variable_names`, with the runset arguments
// checked against them.
bool resolve_runset_variables(const VerificationRequest& request, RunsetVariables& variables, ErrorHandler& error);

// Non-empty ASCII letters, digits and '_', not starting with a digit.
bool is_runset_identifier(const std::string& name);
// The name without one leading '$'.
std::string strip_variable_sigil(const std::string& name);
// "name=value".
std::string runset_assignment(const std::string& name, const std::string& value);

// True when the path names a regular file; otherwise "<what> '<path>' not found.".
bool require_input_file(const std::string& path, const std::string& what, ErrorHandler& error);

// `destination` becomes the absolute form of `results_file` (empty when that is empty) after checking that
// its directory exists, that it is no directory and that it is none of the inputs.
bool check_results_file(const std::string& results_file, const std::vector<std::string>& inputs,
                        std::string& destination, ErrorHandler& error);

// Copies the database over the destination (nothing for an empty destination): the copy goes to a
// temporary file beside the destination and replaces it only when complete. An existing destination that
// is not a regular file (a link, a device) is left alone and reported.
bool copy_results_file(const std::string& database, const std::string& destination, ErrorHandler& error);

// Writes bytes to a new file as they are; "Unable to write '<path>'." on failure.
bool write_run_file(const std::string& path, const std::string& bytes, ErrorHandler& error);

// The absolute form of a path (current directory prefixed, links not resolved); unchanged when that fails.
std::string absolute_path(const std::string& path);

}  // namespace lumo
