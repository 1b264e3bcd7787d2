#pragma once

// Calibre rule decks: inspection of a deck and the files it includes, the prepared copy in which the
// statements naming the run's files hold the run's values, and the text tools that the Calibre engine and
// the results database reader share (lines, blanks, tokens, keywords).

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error_handler.h"

namespace lumo {

// Blank characters (not the line feed).
constexpr std::string_view DECK_BLANKS = " \t\r\f\v";

// Largest rule deck or included file read (bytes); a larger one is reported and skipped.
constexpr uint64_t MAX_RULE_DECK_BYTES = uint64_t(64) << 20;

// The statements the inspection collects, in the order they are tried.
extern const char* const RULE_DECK_KEYWORDS[6];

enum class TextFileStatus { Ok, Unreadable, NotRegular, TooLarge };

// Reads a regular file of at most `limit` bytes whole, as bytes.
TextFileStatus read_text_file(const std::string& path, std::string& text, uint64_t limit);

struct LineRecord {
    std::string text;
    // "\r\n", "\n", or empty for a last line without one.
    std::string terminator;
};

std::vector<LineRecord> split_lines(std::string_view text);
std::string_view trim_blanks(std::string_view text);
// Blank-separated tokens; a token starting with '"' runs to the next '"' (quotes dropped).
std::vector<std::string> tokenize_statement(std::string_view text);
// True when the line begins with the keyword's words (blanks before each, letters of the line compared in
// upper case, each followed by a blank or the end); `rest` is the line after the last word, untrimmed.
bool match_keyword(std::string_view line, std::string_view keyword, std::string_view& rest);
// The text in double quotes, nothing escaped (see quotable_in_deck).
std::string double_quote(const std::string& text);
// False for text that would end a quoted deck string or its line early: '"', CR, LF or NUL.
bool quotable_in_deck(std::string_view text);

struct RuleDeckStatement {
    // The file holding it, as the inspection reached it.
    std::string file;
    // Zero-based line index in that file.
    uint64_t line = 0;
    // The line's text before the statement and after it (trailing blanks and comment).
    std::string indent;
    std::string trailing;
    // The arguments after the keyword.
    std::vector<std::string> tokens;
};

struct RuleDeckInspection {
    std::map<std::string, std::vector<RuleDeckStatement>> keyword_statements;
    // Upper-cased variable name to its first VARIABLE <name> ENVIRONMENT statement.
    std::map<std::string, RuleDeckStatement> environment_variables;
    // INCLUDE statements of the deck itself with a relative path.
    std::vector<RuleDeckStatement> relative_includes;
    bool encrypted = false;
};

struct DeckSetting {
    std::string keyword;
    std::string value;
    std::string extra;
    bool add_if_missing = true;
    bool replace_existing = true;

    // "<keyword> <value>[ <extra>]".
    std::string statement() const { return keyword + " " + value + (extra.empty() ? "" : " " + extra); }
};

// Sets the statement's line to its indent, the text and its trailing part; the terminator stays.
void replace_statement_line(std::vector<LineRecord>& lines, const RuleDeckStatement& statement,
                            const std::string& text);

// Collects the statements of `file` and of every file it includes (each file once; `visited` holds their
// weakly canonical paths). Only warnings are reported.
void inspect_rule_deck(const std::string& file, const std::string& deck, RuleDeckInspection& inspection,
                       std::set<std::string>& visited, ErrorHandler& error);

// Writes the deck with the settings applied and relative includes made absolute; `header_lines` receives
// the number of lines added at its top.
bool write_prepared_deck(const std::string& deck, const RuleDeckInspection& inspection,
                         const std::vector<DeckSetting>& settings, const std::string& output,
                         uint64_t& header_lines, ErrorHandler& error);

}  // namespace lumo
