/*
 * Checks the steps around a DRC run: preparing a copy of the rule deck, reading the results
 * database and interpreting the console output. The deck tests write real files into a temporary
 * directory, inspect the deck with its includes, and pass the inspection on to the writer, which
 * replaces statements in place and puts missing ones in a header. The number of header lines
 * matters later, because the tool counts lines in the copy and its error messages are explained
 * with that number. The database tests work from text in memory, where the coordinates become
 * markers in the units and cell space of the result.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <unistd.h>

#include "verification/calibre_engine.h"
#include "verification/calibre_results.h"
#include "verification/rule_deck.h"

using namespace lumo;
namespace fs = std::filesystem;

namespace {

// A fresh directory per test, removed afterwards.
class DeckFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep tests that run at the same time in separate
        // processes out of each other's files.
        directory = fs::temp_directory_path() /
                    ("lumora_deck_test_" + std::to_string(::getpid()) + "_" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that was killed may have left a directory under the same name, and its old files
        // would change what the includes find.
        fs::remove_all(directory);
        fs::create_directories(directory);
    }
    // Runs after a failed ASSERT in the test body as well, so failing tests leave no files behind.
    void TearDown() override { fs::remove_all(directory); }

    // Creates parent folders, so names such as "sub/common.svrf" work. Binary mode keeps "\r\n" as
    // written. The temporary stream is destroyed at the end of its statement, so the file is
    // complete before the path is returned.
    std::string write(const std::string& name, const std::string& text) {
        const fs::path path = directory / name;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }

    // Binary mode again, so that terminators can be compared byte for byte. A file that cannot be
    // opened reads as an empty string.
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Inspects and prepares the deck with the Calibre run's settings for layout "/l.gds" and top cell "TOP".
    bool prepare(const std::string& deck, std::string& text, uint64_t& header, ErrorHandler& error,
                 RuleDeckInspection* out = nullptr) {
        RuleDeckInspection inspection;
        // Starts empty for each deck; the inspection uses it to recognise files it has already
        // followed.
        std::set<std::string> visited;
        inspect_rule_deck(deck, deck, inspection, visited, error);
        // Each setting holds the keyword, the value and the text after the value, then two flags.
        // The first says whether a missing statement is added to the header, the second whether an
        // existing one is rewritten. So DRC CELL NAME is added when absent but left alone when the
        // deck sets it, and DRC SUMMARY REPORT is rewritten but not added.
        const std::vector<DeckSetting> settings{
            {"LAYOUT PATH", "\"/l.gds\"", "", true, true},
            {"LAYOUT SYSTEM", "GDSII", "", true, true},
            {"LAYOUT PRIMARY", "\"TOP\"", "", true, true},
            {"DRC RESULTS DATABASE", "\"/w/results.db\"", "ASCII", true, true},
            {"DRC CELL NAME", "YES", "CELL SPACE XFORM", true, false},
            {"DRC SUMMARY REPORT", "\"/w/summary.rep\"", "", false, true},
        };
        const std::string output = (directory / "prepared.svrf").string();
        const bool ok = write_prepared_deck(deck, inspection, settings, output, header, error);
        // On failure the caller's text stays as it was, and there is no output to read.
        if (ok) text = read(output);
        // Handed out on failure too, so a test can look at what the inspection found either way.
        if (out) *out = inspection;
        return ok;
    }

    fs::path directory;
};

// ---- text tools ----

TEST(DeckText, SplitLinesKeepsTerminators) {
    // A lone "\r" does not end a line, so "b\rc" stays in one piece. Text and terminator together
    // give back the input, which lets a deck be copied with unchanged line endings.
    const auto lines = split_lines("a\r\nb\rc\n\nlast");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].text, "a");
    EXPECT_EQ(lines[0].terminator, "\r\n");
    EXPECT_EQ(lines[1].text, "b\rc");
    EXPECT_EQ(lines[1].terminator, "\n");
    EXPECT_EQ(lines[2].text, "");
    EXPECT_EQ(lines[3].text, "last");
    EXPECT_EQ(lines[3].terminator, "");
    EXPECT_TRUE(split_lines("").empty());
    // A final newline ends the last line and does not open an empty one after it, so "x\n" is one
    // line and empty text has none.
    EXPECT_EQ(split_lines("x\n").size(), 1u);
}

TEST(DeckText, TokensAndKeywords) {
    // A quote at the start of a token groups blanks and is dropped. A quote inside a token is an
    // ordinary character, so c"d" keeps both. An unclosed quote runs to the end of the line.
    EXPECT_EQ(tokenize_statement("  \"a b\"  c\"d\"\t\"open"),
              (std::vector<std::string>{"a b", "c\"d\"", "open"}));
    struct Case {
        const char* line;
        const char* keyword;
        bool matches;
        const char* rest;
    };
    // Case is ignored, leading blanks are skipped, and a run of blanks matches the single space in
    // the keyword. The match must end at a word end, so "PATHS" does not match "PATH" and
    // "ERROR:SPC1" does not match "ERROR:". The rest begins right after the keyword and keeps its
    // leading blank.
    for (const Case& c : {Case{"LAYOUT   PATH \"x\"", "LAYOUT PATH", true, " \"x\""},
                          Case{"  layout path x", "LAYOUT PATH", true, " x"},
                          Case{"LAYOUT PATHS x", "LAYOUT PATH", false, ""},
                          Case{"LAYOUT", "LAYOUT PATH", false, ""},
                          Case{"ERROR:SPC1 x", "ERROR:", false, ""},
                          Case{"Error: x", "ERROR:", true, " x"}}) {
        std::string_view rest;
        EXPECT_EQ(match_keyword(c.line, c.keyword, rest), c.matches) << c.line;
        // The rest is compared on a match only; the test sets no rule for it otherwise.
        if (c.matches) {
            EXPECT_EQ(rest, c.rest) << c.line;
        }
    }
}

// ---- prepared decks ----

TEST_F(DeckFiles, DeckWithoutStatementsGetsTheHeader) {
    const std::string deck = write("drc.svrf", "// rules\r\nLAYER M1 1\r\n");
    std::string text;
    uint64_t header = 0;
    ErrorHandler error;
    ASSERT_TRUE(prepare(deck, text, header, error)) << error.message;
    // One comment line and the five settings whose first flag is set make 6. The summary report is
    // not among them.
    EXPECT_EQ(header, 6u);
    // Header lines end in "\n" while the deck's own lines keep "\r\n": the original text follows
    // unchanged.
    EXPECT_EQ(text, "// Prepared by Lumora from '" + deck +
                        "'.\nLAYOUT PATH \"/l.gds\"\nLAYOUT SYSTEM GDSII\nLAYOUT PRIMARY \"TOP\"\n"
                        "DRC RESULTS DATABASE \"/w/results.db\" ASCII\nDRC CELL NAME YES CELL SPACE XFORM\n"
                        "// rules\r\nLAYER M1 1\r\n");
}

TEST_F(DeckFiles, StatementsAreRewrittenInPlace) {
    const std::string deck = write("drc.svrf",
                                   "   LAYOUT PATH \"old.gds\"   // mine\n"
                                   "layout path LAYOUT_FILE\n"
                                   "VARIABLE layout_file ENVIRONMENT\n"
                                   "// LAYOUT PRIMARY \"commented\"\n"
                                   "/* LAYOUT SYSTEM\n"
                                   "   OASIS */ LAYOUT SYSTEM GDSII\n"
                                   "LAYOUT PRIMARY \"a//b\"\n"
                                   "DRC RESULTS DATABASE \"x.db\"\n"
                                   "DRC CELL NAME NO\n"
                                   "DRC SUMMARY REPORT \"s.rep\" HIER\n");
    std::string text;
    uint64_t header = 0;
    ErrorHandler error;
    ASSERT_TRUE(prepare(deck, text, header, error)) << error.message;
    // The deck declares all five statements that the header would otherwise supply, so only the
    // comment line is added.
    EXPECT_EQ(header, 1u);
    // Indentation and trailing comments survive a rewrite, while old options such as HIER go with
    // the old value. DRC CELL NAME NO stays because its setting does not allow a rewrite.
    EXPECT_EQ(text, "// Prepared by Lumora from '" + deck +
                        "'.\n"
                        "   LAYOUT PATH \"/l.gds\"   // mine\n"
                        "LAYOUT PATH \"/l.gds\"\n"
                        "VARIABLE layout_file \"/l.gds\"\n"
                        "// LAYOUT PRIMARY \"commented\"\n"
                        "/* LAYOUT SYSTEM\n"
                        "   OASIS */ LAYOUT SYSTEM GDSII\n"
                        "LAYOUT PRIMARY \"TOP\"\n"
                        "DRC RESULTS DATABASE \"/w/results.db\" ASCII\n"
                        "DRC CELL NAME NO\n"
                        "DRC SUMMARY REPORT \"/w/summary.rep\"\n");
}

TEST_F(DeckFiles, IncludesAreFollowedOnceAndMadeAbsolute) {
    // The first include leads back to the deck, a cycle that would not end if visited files were
    // followed again. "inner.svrf" is looked up next to the file that includes it, not next to the
    // deck.
    write("sub/common.svrf", "INCLUDE ../drc.svrf\nINCLUDE \"inner.svrf\"\nLAYER M2 2\n");
    write("sub/inner.svrf", "LAYER M3 3\n");
    const std::string deck = write("drc.svrf",
                                   "INCLUDE sub/common.svrf  // shared\n"
                                   "INCLUDE sub/common.svrf\n"
                                   "INCLUDE $RULES/x.svrf\n"
                                   "INCLUDE " + (directory / "sub" / "inner.svrf").string() + "\n");
    std::string text;
    uint64_t header = 0;
    ErrorHandler error;
    RuleDeckInspection inspection;
    ASSERT_TRUE(prepare(deck, text, header, error, &inspection)) << error.message;
    // The include with $RULES is not tried as a file name, since that would have given a warning
    // about an unreadable file.
    EXPECT_TRUE(error.warnings.empty()) << error.message;
    // Counts the two relative lines in the deck itself. Those inside common.svrf are not counted,
    // nor are the absolute path and the one with a variable.
    EXPECT_EQ(inspection.relative_includes.size(), 2u);
    const std::string common = (directory / "sub" / "common.svrf").lexically_normal().string();
    // Absolute paths name the same files wherever the copy is written. A repeated include is
    // followed once but rewritten in both places, and its trailing comment is kept.
    EXPECT_NE(text.find("INCLUDE \"" + common + "\"  // shared\nINCLUDE \"" + common + "\"\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("INCLUDE $RULES/x.svrf\n"), std::string::npos);
}

TEST_F(DeckFiles, StatementOfAnIncludedFileFailsThePreparation) {
    write("paths.svrf", "\nLAYOUT PATH \"chip.gds\"\n");
    const std::string deck = write("drc.svrf", "INCLUDE paths.svrf\n");
    std::string text;
    uint64_t header = 0;
    ErrorHandler error;
    // Only the deck is copied, so a statement in an included file would stay in force beside the
    // one in the header. The preparation therefore fails and writes no output at all.
    EXPECT_FALSE(prepare(deck, text, header, error));
    EXPECT_EQ(error.message, "The rule deck sets LAYOUT PATH in '" + (directory / "paths.svrf").string() +
                                 "' (line 2), an included file Lumora cannot change in its copy of 'drc.svrf'. "
                                 "Declare the statement in the deck itself.");
    EXPECT_FALSE(fs::exists(directory / "prepared.svrf"));
}

TEST_F(DeckFiles, EncryptedBlocksAreSkippedUnread) {
    const std::string deck =
        write("drc.svrf", "#DECRYPT\nDRC RESULTS DATABASE \"hidden.db\"\n#ENDCRYPT\nLAYOUT PATH \"a.gds\"\n");
    std::string text;
    uint64_t header = 0;
    ErrorHandler error;
    RuleDeckInspection inspection;
    ASSERT_TRUE(prepare(deck, text, header, error, &inspection));
    EXPECT_TRUE(inspection.encrypted);
    // The comment line plus LAYOUT SYSTEM, LAYOUT PRIMARY, DRC RESULTS DATABASE and DRC CELL NAME
    // make 5. LAYOUT PATH is rewritten in place instead.
    EXPECT_EQ(header, 5u);
    EXPECT_NE(text.find("DRC RESULTS DATABASE \"/w/results.db\" ASCII\nDRC CELL NAME YES CELL SPACE XFORM\n#DECRYPT\n"),
              std::string::npos)
        << text;
}

// Included files are read only when they are regular and not too large (an INCLUDE of a device or of a huge
// file must not be read whole).
TEST_F(DeckFiles, SpecialAndHugeIncludesAreSkippedWithAWarning) {
    const std::string huge = (directory / "huge.svrf").string();
    {
        std::ofstream(huge, std::ios::binary) << "LAYER X 1\n";
    }
    // Extends the file to one byte over the limit without writing its content, which tests the
    // bound exactly.
    fs::resize_file(huge, MAX_RULE_DECK_BYTES + 1);
    // Reading /dev/zero to its end would never finish, so the kind of the file has to be checked
    // before its content is read.
    const std::string deck = write("drc.svrf", "INCLUDE /dev/zero\nINCLUDE huge.svrf\nINCLUDE missing.svrf\n");
    std::string text;
    uint64_t header = 0;
    ErrorHandler error;
    ASSERT_TRUE(prepare(deck, text, header, error)) << error.message;
    // A skipped include is a warning and not an error: the preparation succeeds, with one warning
    // per include in the order of the deck.
    EXPECT_EQ(error.warnings,
              (std::vector<std::string>{
                  "Skipped '/dev/zero' while inspecting the rule deck: it is not a regular file.",
                  "Skipped '" + huge + "' while inspecting the rule deck: it is larger than 64 MiB.",
                  "Unable to read '" + (directory / "missing.svrf").string() + "' while inspecting the rule deck."}));
}

// ---- results databases ----

struct ReadOutcome {
    bool ok;
    DumpJson dump;
    std::string message;
};

// A limit of 0 keeps all markers. "db" is the name that appears in the error messages.
ReadOutcome read_database(const std::string& text, uint64_t limit = 0) {
    MemorySource source(text);
    VerificationResult result;
    ErrorHandler error;
    const bool ok = read_calibre_results(source, "db", limit, result, error);
    return {ok, result.dump, error.message};
}

TEST(CalibreResults, RecordsBecomeMarkers) {
    // The precision of 1000 divides each coordinate, so 1500 becomes 1.5. The final dot of
    // "width." is dropped. Of its three comment lines the first, with the rule file path, is left
    // out, while the same words on a later line stay. The comment between two points of the
    // polygon is skipped.
    const ReadOutcome out = read_database(
        "TOP 1000\n"
        "width.\n"
        "2 2 3 Jan 1 2026\n"
        "Rule File Pathname: /rules/drc.svrf\n"
        "  Minimum width  \n"
        "   Rule File Pathname: stays\n"
        "p 1 4\n"
        "0 0\n"
        "0 1000\n"
        "// between\n"
        "1500 1000\n"
        "1500 0\n"
        "e 2 2\n"
        "0 0 100 0\n"
        "0 200 100 200\n"
        "\n"
        "space\n"
        "2 2 0\n"
        "e 1 3\n"
        "CN RING 0 1 -1 0 5000 0\n"
        "5000 10 5001 10\n"
        "5002 4 5004 2\n"
        "5000 0 5000 0\n"
        "p 2 3\n"
        "CN SUB c 1 0 0 1 2000 3000\n"
        "1 1\n2 2\n3 1\n");
    ASSERT_TRUE(out.ok) << out.message;
    // An e record with two edges becomes one edge pair, but one with three becomes three separate
    // edges. The markers therefore number 2 + 3 + 1 = 6, although the two checks announce 2
    // results each.
    const DumpJson& d = out.dump;
    // Coordinates under a plain CN line are in the space of the top cell and are moved back into
    // the named cell. For RING, placed at (5000, 0) and turned by 90 degrees, the point (5001, 10)
    // becomes (1, 10) after the shift and (10, -1) after turning back, so 0.01 and -0.001. With
    // the "c" in the SUB line the points are already in cell space and are only scaled.
    EXPECT_EQ(d.dump(), DumpJson::parse(R"({
        "description": "", "generator": "Calibre", "top_cell": "TOP",
        "categories": [{"name": "width", "description": "Minimum width\nRule File Pathname: stays"},
                       {"name": "space", "description": ""}],
        "cells": [{"name": "TOP", "variant": "", "references": []},
                  {"name": "RING", "variant": "", "references": [
                       {"parent": "TOP", "x": 5.0, "y": 0.0, "rotation": 90.0, "mirror": false, "scale": 1.0}]},
                  {"name": "SUB", "variant": "", "references": [
                       {"parent": "TOP", "x": 2.0, "y": 3.0, "rotation": 0.0, "mirror": false, "scale": 1.0}]}],
        "total": 6,
        "markers": [
            {"kind": "polygon", "hull": [[0.0, 0.0], [0.0, 1.0], [1.5, 1.0], [1.5, 0.0]], "holes": [],
             "category": "width", "cell": "TOP"},
            {"kind": "edge_pair", "edges": [[[0.0, 0.0], [0.1, 0.0]], [[0.0, 0.2], [0.1, 0.2]]], "symmetric": null,
             "category": "width", "cell": "TOP"},
            {"kind": "edge", "edge": [[0.01, 0.0], [0.01, -0.001]], "category": "space", "cell": "RING"},
            {"kind": "edge", "edge": [[0.004, -0.002], [0.002, -0.004]], "category": "space", "cell": "RING"},
            {"kind": "edge", "edge": [[0.0, 0.0], [0.0, 0.0]], "category": "space", "cell": "RING"},
            {"kind": "polygon", "hull": [[0.001, 0.001], [0.002, 0.002], [0.003, 0.001]], "holes": [],
             "category": "space", "cell": "SUB"}]})")
                          .dump());
}

TEST(CalibreResults, LimitKeepsTheFirstMarkersAndCountsAll) {
    std::string text = "TOP 1\nc\n5 5 0\n";
    // Record k is a polygon with the single point (k, 0), so a marker can be recognised by its x
    // value.
    for (int k = 0; k < 5; k++) text += "p " + std::to_string(k) + " 1\n" + std::to_string(k) + " 0\n";
    const ReadOutcome out = read_database(text, 2);
    ASSERT_TRUE(out.ok) << out.message;
    // Records beyond the limit are still read and counted, so a caller can tell that the list was
    // cut.
    EXPECT_EQ(out.dump["total"], 5);
    ASSERT_EQ(out.dump["markers"].size(), 2u);
    EXPECT_EQ(out.dump["markers"][1]["hull"][0][0], 1.0);
    // Comments and blank lines before the header are skipped, and a database without any checks is
    // valid and empty.
    const ReadOutcome header_only = read_database("// c\n\nTOP 1000\n");
    ASSERT_TRUE(header_only.ok);
    EXPECT_EQ(header_only.dump["categories"], DumpJson::array());
    EXPECT_EQ(header_only.dump["total"], 0);
}

TEST(CalibreResults, MalformedDatabasesNameLineAndExpectation) {
    struct Case {
        const char* text;
        const char* message;
    };
    // A wrong line is named by its own number, but input that ends early is named by the last line
    // that was read, which is 0 for empty text. The counts in a check header decide what must
    // follow, so "1 1 0" with nothing after it is an early end. A blank line among the points is
    // not skipped: it counts as a line without integers.
    const Case cases[] = {
        {"", "line 0: ended where '<primary cell> <precision>' was expected."},
        {"TOP\n", "line 1: expected '<primary cell> <precision>'."},
        {"TOP 1.5\n", "line 1: precision must be an integer."},
        {"TOP 0\n", "line 1: precision must be positive."},
        {"TOP 1\ntwo words\n", "line 2: expected a check name."},
        {"TOP 1\nc\n", "line 2: ended where '<results> <original results> <comment lines> <date>' was expected."},
        {"TOP 1\nc\n1 1\n", "line 3: expected 3 integers ('<results> <original results> <comment lines> <date>')."},
        {"TOP 1\nc\n0 0 2\none\n", "line 4: ended where a comment line was expected."},
        {"TOP 1\nc\n1 1 0\n", "line 3: ended where a 'p' or 'e' record was expected."},
        {"TOP 1\nc\n1 1 0\nq 1 1\n", "line 4: expected a 'p' or 'e' record."},
        {"TOP 1\nc\n1 1 0\ne 1\n", "line 4: expected '<index> <count>' after 'e'."},
        {"TOP 1\nc\n1 1 0\np 1 2\n1 1\n", "line 5: ended where 'x y' was expected."},
        {"TOP 1\nc\n1 1 0\np 1 2\n1 1\n\n", "line 6: expected 2 integers ('x y')."},
        {"TOP 1\nc\n1 1 0\ne 1 1\n1 2 3\n", "line 5: expected 4 integers ('x1 y1 x2 y2')."},
    };
    for (const Case& c : cases) {
        const ReadOutcome out = read_database(c.text);
        EXPECT_FALSE(out.ok) << c.text;
        EXPECT_EQ(out.message, std::string("Calibre results database 'db', ") + c.message) << c.text;
        // A failed read leaves the result null, so checks read before the error are not passed on
        // as if they were complete.
        EXPECT_TRUE(out.dump.is_null());
    }
    VerificationResult result;
    ErrorHandler error;
    // A path takes the overload that opens the file itself, which has its own message for a file
    // that does not exist.
    EXPECT_FALSE(read_calibre_results("/nonexistent/results.db", 0, result, error));
    EXPECT_EQ(error.message, "Calibre results database '/nonexistent/results.db' not found.");
}

// ---- console output ----

TEST(CalibreOutput, RefusalsErrorsAndExitCodes) {
    struct Case {
        const char* output;
        int exit_code;
        bool encrypted;
        const char* message;  // empty: success
    };
    // An ERROR: line means a refusal even with exit code 0, and a nonzero code without such a line
    // is reported by its number. Lines that only resemble a refusal, such as "ERROR:SPC1",
    // "Error:" or a longer sentence about licenses, do not fail the run. A full license server
    // goes before an ERROR: line, because the advice to try again is what helps there.
    const Case cases[] = {
        {"done\n", 0, false, ""},
        {"ERROR:SPC1 x\nError: mixed\nNOT ALL OF THE LICENSES ARE IN USE\n", 0, false, ""},
        {"", 3, false, "Calibre DRC exited with code 3.\nCalibre's output: (none)"},
        {"x\n  ERROR: bad statement at line 7 \n", 1, false,
         "Calibre refused the rule deck:\n  bad statement at line 7\nLine numbers count the 6 lines Lumora added at "
         "the top of its copy.\nCalibre's output:\nx\n  ERROR: bad statement at line 7 "},
        {"ERROR: superfluous DRC RESULTS DATABASE (SPC1)\n", 0, true,
         "Calibre refused the rule deck:\n  superfluous DRC RESULTS DATABASE (SPC1)\nLine numbers count the 6 lines "
         "Lumora added at the top of its copy. A statement inside an encrypted block cannot be inspected, so a deck "
         "that declares one there is reported as superfluous (SPC1).\nCalibre's output:\nERROR: superfluous DRC "
         "RESULTS DATABASE (SPC1)"},
        {"ERROR: x\n All calibredrc licenses are in use \n", 1, false,
         "The license server turned this Calibre run away:\n  All calibredrc licenses are in use\nInstallations are "
         "seat-limited, and a hierarchical run checks out two features. Try again when a seat frees up, or pass "
         "'-wait <minutes>' in 'args' to wait for one.\nCalibre's output:\nERROR: x\n All calibredrc licenses are "
         "in use "},
    };
    for (const Case& c : cases) {
        ErrorHandler error;
        const bool ok = interpret_calibre_output({c.exit_code, c.output}, c.encrypted, 6, error);
        EXPECT_EQ(ok, *c.message == 0) << c.output;
        EXPECT_EQ(error.message, c.message) << c.output;
    }
}

}  // namespace
