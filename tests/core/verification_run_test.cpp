/*
 * Tests the steps around a layout verification run on real temporary files, without starting
 * KLayout: the private working directory, the runset variable names, the results file, the search
 * for the executable and its version check, and the placements added to an LVS dump. The version
 * check gets a ProcessRunner that returns a prepared answer. Failures are compared by their exact
 * message in an ErrorHandler, and a case that expects its own message gets a new handler. Paths
 * picked by the tests themselves contain the process id, so that test processes running at the
 * same time do not collide.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

#include "verification/klayout_engine.h"
#include "design/component.h"
#include "design/reference.h"
#include "verification/placements.h"
#include "verification/spice_writer.h"
#include "verification/work_dir.h"

using namespace lumo;
namespace fs = std::filesystem;

namespace {

// ---- working directories ----

TEST(WorkDirectory, PrivateNumberedAndRemovedWithItsContents) {
    const fs::path base = fs::temp_directory_path();
    ErrorHandler error;
    fs::path first_path;
    uint64_t first_number = 0;
    {
        WorkDir first = make_work_dir_in(base, error);
        ASSERT_FALSE(first.empty()) << error.message;
        first_path = first.path();
        std::smatch match;
        const std::string name = first_path.filename().string();
        ASSERT_TRUE(std::regex_match(name, match, std::regex("lumora_verify_([0-9]+)_([0-9]+)"))) << name;
        first_number = std::stoull(match[1]);
        struct stat status;
        ASSERT_EQ(::stat(first_path.c_str(), &status), 0);
        // st_mode also holds the file type, so the mask keeps just the permission bits. They must
        // be 0700: all rights for the owner and none for group or others.
        EXPECT_EQ(status.st_mode & 0777, 0700u);

        WorkDir second = make_work_dir_in(base, error);
        // rfind with position 0 matches at the start only, which makes this a prefix test. After a
        // first directory with number 7, the second must start with "lumora_verify_8_"; the rest
        // of the name is not compared.
        EXPECT_EQ(second.path().filename().string().rfind("lumora_verify_" + std::to_string(first_number + 1) + "_", 0),
                  0u);
        // A link inside points outside: removal takes the link, not its target.
        const fs::path outside = base / ("lumora_outside_" + std::to_string(::getpid()));
        std::ofstream(outside) << "kept";
        fs::create_symlink(outside, first_path / "link");
        std::ofstream(first_path / "file") << "x";
        first.remove();
        EXPECT_FALSE(fs::exists(first_path));
        EXPECT_TRUE(fs::exists(outside));
        fs::remove(outside);
    }
    EXPECT_TRUE(error.ok());
}

TEST(WorkDirectory, GivesUpAfterEightAttempts) {
    // A file as the base: no directory can be created in it.
    const fs::path base = fs::temp_directory_path() / ("lumora_not_a_directory_" + std::to_string(::getpid()));
    std::ofstream(base) << "x";
    ErrorHandler error;
    const WorkDir dir = make_work_dir_in(base, error);
    EXPECT_TRUE(dir.empty());
    // An empty WorkDir together with this message is how the failure reaches the caller. The
    // message names the base directory, not the names that were tried.
    EXPECT_EQ(error.message, "Unable to create a working directory in '" + base.string() + "'.");
    fs::remove(base);
}

// ---- runset variables ----

TEST(RunsetVariables, NamesFromVariableNamesAndArgumentChecks) {
    struct Case {
        VerificationCheck check;
        std::map<std::string, std::string> names;
        StringPairs args;
        const char* message;  // empty: accepted
    };
    // The accepted names depend on the check: 'schematicfile' is a file variable for LVS only, so
    // a DRC run may pass an ordinary argument of that name. Names are compared without their
    // leading '$', which is why "same" and "$same" count as one name used twice.
    const Case cases[] = {
        {VerificationCheck::DRC, {{"gdsfile", "$in_gds"}}, {{"$limit", "1"}}, ""},
        {VerificationCheck::DRC, {{"gdsfile", "9x"}}, {}, "Runset variable name '9x' for 'gdsfile' is not a valid identifier."},
        {VerificationCheck::DRC, {{"schematicfile", "s"}}, {},
         "Unknown runset variable 'schematicfile' in 'variable_names'. Expected 'gdsfile' or 'resultsfile'."},
        {VerificationCheck::LVS, {{"netlist", "s"}}, {},
         "Unknown runset variable 'netlist' in 'variable_names'. Expected 'gdsfile', 'resultsfile' or 'schematicfile'."},
        {VerificationCheck::DRC, {{"gdsfile", "same"}, {"resultsfile", "$same"}}, {},
         "Runset variable name 'same' is used for more than one file."},
        {VerificationCheck::LVS, {}, {{"$gdsfile", "x"}}, "Argument '$gdsfile' names a file variable of the runset."},
        {VerificationCheck::DRC, {}, {{"a-b", "x"}}, "Argument name 'a-b' is not a valid runset variable."},
        {VerificationCheck::DRC, {}, {{"schematicfile", "x"}}, ""},
        {VerificationCheck::LVS, {}, {{"schematicfile", "x"}}, "Argument 'schematicfile' names a file variable of the runset."},
    };
    for (const Case& c : cases) {
        VerificationRequest request;
        request.check = c.check;
        request.variable_names = c.names;
        request.args = c.args;
        RunsetVariables variables;
        ErrorHandler error;
        // The return value must be true exactly for the cases with an empty message, so result and
        // message cannot disagree.
        EXPECT_EQ(resolve_runset_variables(request, variables, error), *c.message == 0) << c.message;
        EXPECT_EQ(error.message, c.message);
    }
    VerificationRequest request;
    request.variable_names = {{"gdsfile", "$in_gds"}};
    RunsetVariables variables;
    ErrorHandler error;
    ASSERT_TRUE(resolve_runset_variables(request, variables, error));
    // The '$' of "$in_gds" is not part of the stored name. The results variable was not renamed
    // and keeps its default, and the schematic name stays empty for this request.
    EXPECT_EQ(variables.layout, "in_gds");
    EXPECT_EQ(variables.results, "resultsfile");
    EXPECT_EQ(variables.schematic, "");
}

TEST(ResultsFile, DestinationChecks) {
    const fs::path base = fs::temp_directory_path() / ("lumora_results_test_" + std::to_string(::getpid()));
    fs::create_directories(base);
    const std::string rules = (base / "rules.drc").string();
    std::ofstream(rules) << "x";
    struct Case {
        std::string results_file;
        std::string message;
    };
    const Case cases[] = {
        {"", ""},
        {(base / "out.lyrdb").string(), ""},
        {rules, "Results file '" + rules + "' is an input."},
        {(base / "missing" / "out.lyrdb").string(),
         "Results file '" + (base / "missing" / "out.lyrdb").string() +
             "' is a directory or its directory does not exist."},
        {base.string(), "Results file '" + base.string() + "' is a directory or its directory does not exist."},
    };
    for (const Case& c : cases) {
        std::string destination;
        ErrorHandler error;
        // The inputs contain the rules file and an empty entry. The empty entry must not make an
        // empty results file look like an input: the first case is accepted.
        EXPECT_EQ(check_results_file(c.results_file, {rules, ""}, destination, error), c.message.empty());
        EXPECT_EQ(error.message, c.message);
    }
    // The copy replaces an existing file; a link is not replaced.
    const std::string database = (base / "db").string();
    std::ofstream(database) << "new";
    const std::string target = (base / "kept.lyrdb").string();
    std::ofstream(target) << "old";
    ErrorHandler error;
    ASSERT_TRUE(copy_results_file(database, target, error)) << error.message;
    // The temporary stream lives until the end of the full expression, long enough for the string
    // to be read from its buffer.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(std::ifstream(target).rdbuf()), {}), "new");
    fs::create_symlink(target, base / "link.lyrdb");
    // The link points to a regular file, yet it is refused: the check looks at the link itself,
    // not at its target.
    EXPECT_FALSE(copy_results_file(database, (base / "link.lyrdb").string(), error));
    EXPECT_EQ(error.message, "Unable to write results file '" + (base / "link.lyrdb").string() +
                                 "': it exists and is not a regular file.");
    fs::remove_all(base);
}

// ---- KLayout discovery and version ----

ProcessRunner answering(int exit_code, std::string output, std::vector<std::string>* seen = nullptr) {
    // The lambda captures by value, so the runner may outlive this call. The pointer 'seen' is
    // copied too, and the vector behind it must live as long as the runner is used.
    return [=](const std::vector<std::string>& arguments, const std::string&, const std::string&, double,
               ProcessOutput& out, ErrorHandler&) {
        if (seen) *seen = arguments;
        out.exit_code = exit_code;
        out.output = output;
        return true;
    };
}

TEST(KLayoutVersion, ParsedAndCompared) {
    struct Case {
        int exit_code;
        const char* output;
        const char* version;  // empty: refused with `message`
        const char* message;
    };
    // Versions are compared number by number and a missing third part counts as zero: "0.30"
    // becomes "0.30.0" and passes the minimum 0.29.12, while 0.29.11 fails. The word "KLayout"
    // must match in case, and a non-zero exit code is refused even when the output is readable.
    const Case cases[] = {
        {0, "KLayout 0.29.12\n", "0.29.12", ""},
        {0, "KLayout 0.30\n", "0.30.0", ""},
        {0, "KLayout 1.0.0", "1.0.0", ""},
        {0, "KLayout 0.29.11\n", "",
         "KLayout 0.29.11 at '/k' is older than 0.29.12, the oldest version Lumora supports. Install a newer KLayout "
         "or point 'klayout_executable' at one."},
        {0, "klayout 0.30.1", "", "Unable to read the KLayout version from '/k -b -v'.\nKLayout's output:\nklayout 0.30.1"},
        {1, "KLayout 0.30.1", "", "Unable to read the KLayout version from '/k -b -v'.\nKLayout's output:\nKLayout 0.30.1"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments;
        std::string version;
        ErrorHandler error;
        EXPECT_EQ(check_klayout_version("/k", answering(c.exit_code, c.output, &arguments), 0, version, error),
                  *c.version != 0)
            << c.output;
        EXPECT_EQ(arguments, (std::vector<std::string>{"/k", "-b", "-v"}));
        EXPECT_EQ(error.message, c.message);
        if (*c.version) {
            EXPECT_EQ(version, c.version);
        }
    }
}

TEST(OutputTail, AtMostFiftyLines) {
    std::string fifty, fifty_one;
    // The two texts sit on both sides of the limit: fifty lines are shown whole, and with 51 the
    // first one is dropped.
    for (int k = 1; k <= 51; k++) {
        if (k <= 50) fifty += "line " + std::to_string(k) + "\n";
        fifty_one += "line " + std::to_string(k) + "\r\n";
    }
    EXPECT_EQ(output_tail({0, ""}, "KLayout"), "KLayout's output: (none)");
    EXPECT_EQ(output_tail({0, fifty}, "KLayout"), "KLayout's output:\n" + fifty.substr(0, fifty.size() - 1));
    const std::string tail = output_tail({0, fifty_one}, "Calibre");
    EXPECT_EQ(tail.rfind("Calibre's output, last 50 of 51 lines:\nline 2\r\nline 3\r\n", 0), 0u);
    // Only the final "\n" is cut off. The "\r" before it stays, since lines are split at "\n"
    // alone.
    EXPECT_TRUE(tail.ends_with("\nline 50\r\nline 51\r")) << tail;
}

TEST(KLayoutDiscovery, PathPiecesAndSetting) {
    const fs::path base = fs::temp_directory_path() / ("lumora_path_test_" + std::to_string(::getpid()));
    fs::create_directories(base / "a");
    fs::create_directories(base / "b");
    const fs::path tool = base / "b" / "klayout";
    std::ofstream(tool) << "#!/bin/sh\n";
    fs::permissions(tool, fs::perms::owner_all);
    // This file comes first on PATH but has no execute permission, so the search must go on to the
    // one in "b".
    std::ofstream(base / "a" / "klayout") << "not executable";
    const std::string saved = getenv_utf8("PATH", "");
    ::setenv("PATH", ((base / "a").string() + "::relative:" + (base / "b").string() + ":").c_str(), 1);
    // Empty and relative entries of PATH are dropped, so a search does not depend on the current
    // directory.
    EXPECT_EQ(path_directories(), (std::vector<std::string>{(base / "a").string(), (base / "b").string()}));
    ErrorHandler error;
    EXPECT_EQ(find_klayout_executable("", error), tool.string());
    // A configured path that does not exist is an error. PATH still leads to a usable file here,
    // but it is not used instead.
    EXPECT_EQ(find_klayout_executable((base / "missing").string(), error), "");
    EXPECT_EQ(error.message, "KLayout executable '" + (base / "missing").string() +
                                 "' (the 'klayout_executable' setting) does not exist.");
    ::setenv("PATH", "", 1);
    ErrorHandler missing;
    EXPECT_EQ(find_klayout_executable("", missing), "");
    EXPECT_EQ(missing.message,
              "KLayout not found. Install it, add it to PATH, or set 'klayout_executable' in lumora's configuration.");
    ::setenv("PATH", saved.c_str(), 1);
    fs::remove_all(base);
}

// ---- schematic placements in LVS dumps ----

TEST(SchematicPlacements, InstancePlacementInMicrometresAndDegrees) {
    // One micrometre is 100000 database units, so 150000 becomes 1.5. The rotation is brought into
    // the range from 0 to below 360: -90 becomes 270.
    const Reference turned(nullptr, {150000, -2500}, -90.0, 2.0, true);
    EXPECT_EQ(placement_to_json(turned).dump(),
              R"({"x":1.5,"y":-0.025,"rotation":270.0,"mirror":true,"scale":2.0})");
    // 720.0000000001 leaves a remainder of about 1e-10 degrees after the full turns, which must
    // come out as a plain 0.0.
    const Reference fraction(nullptr, {1, 0}, 720.0000000001, 1.0, false);
    EXPECT_EQ(placement_to_json(fraction).dump(), R"({"x":1e-05,"y":0.0,"rotation":0.0,"mirror":false,"scale":1.0})");
}

TEST(SchematicPlacements, AttachedByInstanceNumber) {
    // Circuit names match without regard to case. "MZI" and "mzi" then compete for the circuit
    // "mzi", and the entry of "MZI" is expected to win. The position in its array is the instance
    // number, and null marks an instance without placement.
    const DumpJson placements = DumpJson::parse(R"({
        "MZI": [{"x": 0.0}, null, {"x": 2.0}], "mzi": [{"x": 9.0}], "ring": []})");
    DumpJson dump = DumpJson::parse(R"({"schematic": {"circuits": [
        {"name": "mzi", "subcircuits": [{"name": "0"}, {"name": "1"}, {"name": "02"}, {"name": "3"},
                                        {"name": "X2"}, {"name": "02x"}, {"name": "99999999999999999999"}]},
        {"name": "other", "subcircuits": [{"name": "0"}]}]}})");
    attach_schematic_placements(dump, placements);
    const DumpJson& instances = dump["schematic"]["circuits"][0]["subcircuits"];
    EXPECT_EQ(instances[0]["placement"], DumpJson::parse(R"({"x": 0.0})"));
    EXPECT_FALSE(instances[1].contains("placement"));
    EXPECT_EQ(instances[2]["placement"], DumpJson::parse(R"({"x": 2.0})"));
    // These names are 3 (past the end of the array), two that are not plain numbers, and one too
    // large for a 64-bit integer. "02" above is accepted as 2.
    for (int k = 3; k < 7; k++) EXPECT_FALSE(instances[k].contains("placement")) << k;
    EXPECT_FALSE(dump["schematic"]["circuits"][1]["subcircuits"][0].contains("placement"));

    const DumpJson without = DumpJson::parse(R"({"layout": {}})");
    DumpJson copy = without;
    attach_schematic_placements(copy, placements);
    EXPECT_EQ(copy, without);
    // The copy already carries placements, so this also shows that an empty placement object does
    // not remove them.
    DumpJson unchanged = dump;
    attach_schematic_placements(unchanged, DumpJson::object());
    EXPECT_EQ(unchanged, dump);
}

}  // namespace
