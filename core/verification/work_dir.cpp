/*
 * Prepares what a verification run needs on disk and brings its results out: a private directory,
 * checked paths and runset names, and the final copy of the database. A WorkDir owns its directory
 * through the path alone, and an empty path stands for no directory, so failed creation, a move
 * and a removal all leave the same state. The checks stop at the first problem, report it through
 * the ErrorHandler and return false. check_results_file turns the requested path into the absolute
 * destination meant for copy_results_file, and both treat an empty one as nothing to keep.
 */
#include "verification/work_dir.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace lumo {

namespace fs = std::filesystem;

namespace {

// Numbers the directories of this process; the random part keeps other processes' names apart.
std::atomic<uint64_t> work_dir_counter{0};

// Together with the process id, keeps two copies to the same destination from sharing a temporary
// name.
std::atomic<uint64_t> copy_counter{0};

}  // namespace

bool is_regular_file(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::is_regular_file(fs::path(path), ec);
}

// The directory held so far is deleted first, since nothing would refer to it after the
// assignment. The source path is cleared explicitly because a moved-from path has no guaranteed
// value, and a leftover one would let the other object's destructor delete the directory now owned
// here.
WorkDir& WorkDir::operator=(WorkDir&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

void WorkDir::remove() noexcept {
    if (path_.empty()) return;
    std::error_code ec;
    // The error-code overload returns filesystem failures instead of throwing them, which a
    // noexcept function called from the destructor depends on.
    fs::remove_all(path_, ec);
    path_.clear();
}

WorkDir make_work_dir(ErrorHandler& error) {
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) {
        error.set_error("Unable to find the temporary directory: " + ec.message());
        return WorkDir();
    }
    return make_work_dir_in(base, error);
}

WorkDir make_work_dir_in(const fs::path& base, ErrorHandler& error) {
    std::random_device device;
    // Seeded afresh on each call with 32 bits, so names are unlikely to collide but not certain to
    // differ; mkdir settles that by refusing a name that exists.
    std::mt19937_64 random{uint32_t(device())};
    for (int attempt = 0; attempt < WORK_DIR_ATTEMPTS; attempt++) {
        const std::string name = "lumora_verify_" + std::to_string(work_dir_counter.fetch_add(1)) + "_" +
                                 std::to_string(uint64_t(random()));
        fs::path path = base / name;
        // Private from the start, as mkdtemp creates it; an existing name fails and the next is tried.
        if (::mkdir(path.c_str(), 0700) == 0) return WorkDir(std::move(path));
    }
    error.set_error("Unable to create a working directory in '" + base.string() + "'.");
    return WorkDir();
}

bool is_runset_identifier(const std::string& name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    // Compared by explicit ranges rather than isalnum, so the locale has no influence and bytes of
    // non-ASCII characters are refused.
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

std::string strip_variable_sigil(const std::string& name) {
    return !name.empty() && name[0] == '$' ? name.substr(1) : name;
}

std::string runset_assignment(const std::string& name, const std::string& value) { return name + "=" + value; }

bool resolve_runset_variables(const VerificationRequest& request, RunsetVariables& variables, ErrorHandler& error) {
    const bool lvs = request.check == VerificationCheck::LVS;
    variables = RunsetVariables();
    // For DRC the schematic name stays empty, which the duplicate check below skips and which no
    // valid argument name can equal.
    if (lvs) variables.schematic = "schematicfile";
    for (const auto& [key, value] : request.variable_names) {
        std::string* selected = nullptr;
        if (key == "gdsfile")
            selected = &variables.layout;
        else if (key == "resultsfile")
            selected = &variables.results;
        else if (key == "schematicfile" && lvs)
            selected = &variables.schematic;
        if (!selected) {
            error.set_error("Unknown runset variable '" + key + "' in 'variable_names'. Expected " +
                            (lvs ? "'gdsfile', 'resultsfile' or 'schematicfile'." : "'gdsfile' or 'resultsfile'."));
            return false;
        }
        *selected = strip_variable_sigil(value);
        if (!is_runset_identifier(*selected)) {
            error.set_error("Runset variable name '" + value + "' for '" + key + "' is not a valid identifier.");
            return false;
        }
    }
    // Compared only after all overrides are applied, so exchanging two defaults is accepted:
    // gdsfile named "resultsfile" and resultsfile named "gdsfile" end up distinct. Overriding only
    // gdsfile with "resultsfile" fails here.
    const std::string* names[] = {&variables.layout, &variables.results, &variables.schematic};
    for (int i = 0; i < 3; i++)
        for (int j = i + 1; j < 3; j++)
            if (!names[i]->empty() && *names[i] == *names[j]) {
                error.set_error("Runset variable name '" + *names[i] + "' is used for more than one file.");
                return false;
            }
    for (const auto& [key, value] : request.args) {
        // The sigil is dropped before comparing, so "$gdsfile" collides with the file variable
        // "gdsfile" just as the bare name does.
        const std::string name = strip_variable_sigil(key);
        if (!is_runset_identifier(name)) {
            error.set_error("Argument name '" + key + "' is not a valid runset variable.");
            return false;
        }
        if (name == variables.layout || name == variables.results || name == variables.schematic) {
            error.set_error("Argument '" + key + "' names a file variable of the runset.");
            return false;
        }
    }
    return true;
}

bool require_input_file(const std::string& path, const std::string& what, ErrorHandler& error) {
    if (is_regular_file(path)) return true;
    error.set_error(what + " '" + path + "' not found.");
    return false;
}

std::string absolute_path(const std::string& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(fs::path(path), ec);
    return ec ? path : absolute.string();
}

bool check_results_file(const std::string& results_file, const std::vector<std::string>& inputs,
                        std::string& destination, ErrorHandler& error) {
    destination.clear();
    if (results_file.empty()) return true;
    destination = absolute_path(results_file);
    const fs::path target(destination);
    std::error_code ec;
    const bool parent_ok = fs::is_directory(target.parent_path(), ec);
    if (!parent_ok || fs::is_directory(target, ec) || !target.has_filename()) {
        error.set_error("Results file '" + destination + "' is a directory or its directory does not exist.");
        return false;
    }
    for (const std::string& input : inputs) {
        if (input.empty()) continue;
        // equivalent compares the files themselves, so an input reached through a link or another
        // spelling is still recognised. It reports an error when the destination does not exist
        // yet, and that counts as not being an input.
        std::error_code same_ec;
        if (fs::equivalent(target, fs::path(input), same_ec) && !same_ec) {
            error.set_error("Results file '" + destination + "' is an input.");
            return false;
        }
    }
    return true;
}

bool copy_results_file(const std::string& database, const std::string& destination, ErrorHandler& error) {
    if (destination.empty()) return true;
    const std::string prefix = "Unable to write results file '" + destination + "': ";
    struct stat status;
    // lstat looks at the link itself rather than its target, so a symbolic link is refused here. A
    // failing lstat, as for a destination that does not exist yet, lets the copy go on.
    if (::lstat(destination.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        error.set_error(prefix + "it exists and is not a regular file.");
        return false;
    }
    const int source = ::open(database.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0) {
        error.set_error(prefix + std::strerror(errno));
        return false;
    }
    const fs::path target(destination);
    // Built by appending: GCC 12 reports a false overlap for "." + text at -O3 (bug 105651).
    std::string name(1, '.');
    name += target.filename().string();
    // For destination "out.db", process 4711 and counter 0 the name becomes ".out.db.4711.0.tmp".
    // It stays in the destination's directory so that the rename does not cross filesystems.
    for (const uint64_t number : {uint64_t(::getpid()), copy_counter.fetch_add(1)}) {
        name += '.';
        name += std::to_string(number);
    }
    name += ".tmp";
    const std::string temporary = (target.parent_path() / name).string();
    int failure = 0;
    // O_EXCL refuses a name that already exists, and this branch then skips the unlink, so a file
    // created by someone else is neither overwritten nor deleted. The mode 0666 is narrowed by the
    // process umask.
    const int copy = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (copy < 0) {
        failure = errno;
    } else {
        char buffer[1 << 16];
        for (;;) {
            const ssize_t n = ::read(source, buffer, sizeof(buffer));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                failure = errno;
                break;
            }
            if (n == 0) break;
            // write may accept fewer bytes than asked, so the rest is offered again from the
            // offset reached. A result of zero becomes EIO, which keeps the loop from spinning
            // without progress.
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = ::write(copy, buffer + done, std::size_t(n - done));
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) {
                    failure = w < 0 ? errno : EIO;
                    break;
                }
                done += w;
            }
            if (failure) break;
        }
        // close can be the first call to report a failed write, so its result counts, but an
        // earlier failure keeps its own error number. The rename comes after it and only without
        // failure, so the destination is replaced by a complete copy or left as it was.
        if (::close(copy) != 0 && !failure) failure = errno;
        if (!failure && std::rename(temporary.c_str(), destination.c_str()) != 0) failure = errno;
        if (failure) ::unlink(temporary.c_str());
    }
    ::close(source);
    if (failure) {
        error.set_error(prefix + std::strerror(failure));
        return false;
    }
    return true;
}

bool write_run_file(const std::string& path, const std::string& bytes, ErrorHandler& error) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    bool ok = file != nullptr;
    if (ok) {
        ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
        // fclose stands first in the condition so that the file is closed even after a short
        // write; it also flushes the buffer, so a full disk may show up only here.
        ok = std::fclose(file) == 0 && ok;
    }
    if (!ok) error.set_error("Unable to write '" + path + "'.");
    return ok;
}

}  // namespace lumo
