/*
 * Finds the statements of a rule deck that name files and writes a copy of the deck with other
 * values in them. inspect_rule_deck walks the deck and its includes line by line and records where
 * each statement stands; write_prepared_deck reads the deck again and replaces lines by those
 * recorded indices, so the inspection has to come first and the deck must not change in between.
 * Lines are cut and rejoined with their own terminators, which leaves untouched lines byte for
 * byte as they were. Only the deck itself is copied, so a statement in an included file that would
 * need a change is an error.
 */
#include "verification/rule_deck.h"

#include <cstdio>
#include <filesystem>
#include <sys/stat.h>

namespace lumo {

namespace fs = std::filesystem;

// Written in upper case because match_keyword converts only the line. The same texts are the keys
// of keyword_statements, so the keyword of a DeckSetting has to be spelled exactly like this to be
// found.
const char* const RULE_DECK_KEYWORDS[6] = {"LAYOUT PATH",          "LAYOUT SYSTEM",  "LAYOUT PRIMARY",
                                           "DRC RESULTS DATABASE", "DRC CELL NAME", "DRC SUMMARY REPORT"};

namespace {

bool is_blank(char c) { return DECK_BLANKS.find(c) != std::string_view::npos; }

// Converts ASCII letters only, whatever the locale, so the bytes of UTF-8 names stay as they are.
char upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

std::string upper_text(std::string_view text) {
    std::string result(text);
    for (char& c : result) c = upper(c);
    return result;
}

// One file being inspected: its lines and the states that carry from line to line.
struct InspectedFile {
    std::string path;
    std::vector<LineRecord> lines;
    // Index of the next line to inspect; after an included file is done, its includer goes on from
    // here.
    std::size_t next = 0;
    bool encrypted_block = false;
    bool block_comment = false;
};

// The line with its comments replaced by spaces; `block_comment` carries across lines.
std::string blank_comments(const std::string& line, bool& block_comment) {
    // The copy has the length of the line, so a position found in it is valid in the line too;
    // inspect_rule_deck cuts the indent and the trailing part that way.
    std::string copy(line.size(), ' ');
    bool in_string = false;
    for (std::size_t i = 0; i < line.size();) {
        const char c = line[i];
        const char next = i + 1 < line.size() ? line[i + 1] : '\0';
        if (block_comment) {
            if (c == '*' && next == '/') {
                block_comment = false;
                i += 2;
            } else {
                i++;
            }
            continue;
        }
        // A "//" inside double quotes is part of the text. Outside them the rest of the copy is
        // already blank, so the loop can stop.
        if (!in_string && c == '/' && next == '/') break;
        if (!in_string && c == '/' && next == '*') {
            block_comment = true;
            i += 2;
            continue;
        }
        if (c == '"') in_string = !in_string;
        copy[i] = c;
        i++;
    }
    return copy;
}

// An error while looking counts as "not there" instead of throwing.
bool path_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// Opens the file for inspection, or warns; false when it is skipped.
bool load_inspected_file(const std::string& path, InspectedFile& file, ErrorHandler& error) {
    std::string text;
    // Each failure ends in a warning and the file is left out, because the inspection goes on with
    // what it can read.
    switch (read_text_file(path, text, MAX_RULE_DECK_BYTES)) {
        case TextFileStatus::Ok:
            break;
        case TextFileStatus::NotRegular:
            error.warning("Skipped '" + path + "' while inspecting the rule deck: it is not a regular file.");
            return false;
        case TextFileStatus::TooLarge:
            error.warning("Skipped '" + path + "' while inspecting the rule deck: it is larger than " +
                          std::to_string(MAX_RULE_DECK_BYTES >> 20) + " MiB.");
            return false;
        default:
            error.warning("Unable to read '" + path + "' while inspecting the rule deck.");
            return false;
    }
    file.path = path;
    file.lines = split_lines(text);
    return true;
}

}  // namespace

TextFileStatus read_text_file(const std::string& path, std::string& text, uint64_t limit) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return TextFileStatus::Unreadable;
    struct stat status;
    TextFileStatus result = TextFileStatus::Ok;
    // The checks use the open file and not its path, so they describe the very file that is read
    // below.
    if (::fstat(::fileno(file), &status) != 0)
        result = TextFileStatus::Unreadable;
    else if (!S_ISREG(status.st_mode))
        result = TextFileStatus::NotRegular;
    else if (uint64_t(status.st_size) > limit)
        result = TextFileStatus::TooLarge;
    if (result == TextFileStatus::Ok) {
        text.clear();
        text.reserve(std::size_t(status.st_size));
        char buffer[1 << 16];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0) {
            // Checked again while reading because the file may have grown since its size was
            // taken. On this failure `text` holds the part read so far.
            if (text.size() + n > limit) {
                result = TextFileStatus::TooLarge;
                break;
            }
            text.append(buffer, n);
        }
        if (result == TextFileStatus::Ok && std::ferror(file)) result = TextFileStatus::Unreadable;
    }
    std::fclose(file);
    return result;
}

// Joining text and terminator of all records gives back the input. "a\r\nb" yields "a" with "\r\n"
// and "b" with an empty terminator; a final line feed adds no empty record, and empty text yields
// none.
std::vector<LineRecord> split_lines(std::string_view text) {
    std::vector<LineRecord> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t feed = text.find('\n', start);
        if (feed == std::string_view::npos) {
            lines.push_back({std::string(text.substr(start)), std::string()});
            break;
        }
        // The first test keeps the look back within the current line when the line is empty.
        const bool crlf = feed > start && text[feed - 1] == '\r';
        const std::size_t end = crlf ? feed - 1 : feed;
        lines.push_back({std::string(text.substr(start, end - start)), crlf ? "\r\n" : "\n"});
        start = feed + 1;
    }
    return lines;
}

std::string_view trim_blanks(std::string_view text) {
    const std::size_t first = text.find_first_not_of(DECK_BLANKS);
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(DECK_BLANKS);
    return text.substr(first, last - first + 1);
}

// For the text "my chip.gds" GDSII, with the name in quotes, the tokens are my chip.gds and GDSII.
// A quote opens a quoted token only at the start of a token, a pair with nothing between gives an
// empty token, and a missing closing quote lets the token run to the end.
std::vector<std::string> tokenize_statement(std::string_view text) {
    std::vector<std::string> tokens;
    std::size_t i = 0;
    while (i < text.size()) {
        if (is_blank(text[i])) {
            i++;
            continue;
        }
        if (text[i] == '"') {
            const std::size_t close = text.find('"', i + 1);
            if (close == std::string_view::npos) {
                tokens.emplace_back(text.substr(i + 1));
                break;
            }
            tokens.emplace_back(text.substr(i + 1, close - i - 1));
            i = close + 1;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && !is_blank(text[end])) end++;
        tokens.emplace_back(text.substr(i, end - i));
        i = end;
    }
    return tokens;
}

// The line "  layout   path x" matches "LAYOUT PATH" and leaves " x" in `rest`. When nothing
// matches, `rest` keeps its old value.
bool match_keyword(std::string_view line, std::string_view keyword, std::string_view& rest) {
    std::size_t position = 0;
    std::size_t k = 0;
    bool any = false;
    while (k < keyword.size()) {
        while (k < keyword.size() && keyword[k] == ' ') k++;
        if (k >= keyword.size()) break;
        std::size_t word_end = keyword.find(' ', k);
        if (word_end == std::string_view::npos) word_end = keyword.size();
        const std::string_view word = keyword.substr(k, word_end - k);
        k = word_end;
        while (position < line.size() && is_blank(line[position])) position++;
        // `position` never passes the line's end, so the unsigned subtraction cannot wrap.
        if (line.size() - position < word.size()) return false;
        for (std::size_t i = 0; i < word.size(); i++)
            if (upper(line[position + i]) != word[i]) return false;
        position += word.size();
        // The word has to end here, or "LAYOUT PATHS" would count as "LAYOUT PATH".
        if (position < line.size() && !is_blank(line[position])) return false;
        any = true;
    }
    // An empty or blank keyword matches no line rather than all of them.
    if (!any) return false;
    rest = line.substr(position);
    return true;
}

std::string double_quote(const std::string& text) { return "\"" + text + "\""; }

bool quotable_in_deck(std::string_view text) {
    // The length is given because a view built from the plain literal would stop before its NUL.
    return text.find_first_of(std::string_view("\"\r\n\0", 4)) == std::string_view::npos;
}

void replace_statement_line(std::vector<LineRecord>& lines, const RuleDeckStatement& statement,
                            const std::string& text) {
    // An index past the end is ignored, which can happen when the deck has become shorter since
    // the inspection.
    if (statement.line < lines.size()) lines[statement.line].text = statement.indent + text + statement.trailing;
}

void inspect_rule_deck(const std::string& file, const std::string& deck, RuleDeckInspection& inspection,
                       std::set<std::string>& visited, ErrorHandler& error) {
    const fs::path deck_directory = fs::path(deck).parent_path();
    // Included files are inspected at the point of their INCLUDE: a stack instead of recursion.
    std::vector<InspectedFile> stack;
    auto enter = [&](const std::string& path) {
        std::error_code ec;
        // One file reached through different spellings or links gets one key. The key is stored
        // before loading, so files that include each other come to an end and an unreadable file
        // is warned about once.
        fs::path canonical = fs::weakly_canonical(fs::path(path), ec);
        const std::string key = ec ? path : canonical.string();
        if (!visited.insert(key).second) return;
        InspectedFile inspected;
        if (load_inspected_file(path, inspected, error)) stack.push_back(std::move(inspected));
    };
    enter(file);
    while (!stack.empty()) {
        InspectedFile& current = stack.back();
        if (current.next >= current.lines.size()) {
            stack.pop_back();
            continue;
        }
        const std::size_t index = current.next++;
        const std::string& line = current.lines[index].text;
        std::string_view rest;
        if (current.encrypted_block) {
            if (match_keyword(line, "#ENDCRYPT", rest)) current.encrypted_block = false;
            continue;
        }
        if (match_keyword(line, "#DECRYPT", rest)) {
            current.encrypted_block = true;
            inspection.encrypted = true;
            continue;
        }
        const std::string copy = blank_comments(line, current.block_comment);
        const std::size_t first = copy.find_first_not_of(DECK_BLANKS);
        if (first == std::string::npos) continue;
        const std::size_t last = copy.find_last_not_of(DECK_BLANKS);
        RuleDeckStatement statement;
        statement.file = current.path;
        statement.line = index;
        // Cut from the original line, not from the blanked copy, so comments around the statement
        // survive a replacement. In "  LAYOUT PATH a // in", the indent is two spaces and the
        // trailing part is " // in".
        statement.indent = line.substr(0, first);
        statement.trailing = line.substr(last + 1);

        if (match_keyword(copy, "INCLUDE", rest)) {
            statement.tokens = tokenize_statement(rest);
            // A path that starts with '$' is not resolved here, so such an include is neither
            // followed nor rewritten.
            if (statement.tokens.empty() || statement.tokens[0].starts_with("$")) continue;
            fs::path included(statement.tokens[0]);
            if (included.is_relative()) {
                // Only the deck's own includes are noted, since included files are used where they
                // are and only the copy of the deck may lie in another directory.
                if (stack.size() == 1 && current.path == deck) inspection.relative_includes.push_back(statement);
                // The directory of the including file is tried first, then that of the deck.
                const fs::path beside = fs::path(current.path).parent_path() / included;
                included = path_exists(beside) ? beside : deck_directory / included;
            }
            // `current` is not used after this: entering may move the stack.
            enter(included.string());
            continue;
        }
        if (match_keyword(copy, "VARIABLE", rest)) {
            statement.tokens = tokenize_statement(rest);
            // "VARIABLE GDS ENVIRONMENT" is stored under "GDS"; try_emplace keeps the first
            // declaration when a name occurs again.
            if (statement.tokens.size() >= 2 && upper_text(statement.tokens[1]) == "ENVIRONMENT")
                inspection.environment_variables.try_emplace(upper_text(statement.tokens[0]), statement);
            continue;
        }
        for (const char* keyword : RULE_DECK_KEYWORDS) {
            if (!match_keyword(copy, keyword, rest)) continue;
            statement.tokens = tokenize_statement(rest);
            inspection.keyword_statements[keyword].push_back(std::move(statement));
            // The statement has been moved from, so no further keyword may be tried with it.
            break;
        }
    }
}

bool write_prepared_deck(const std::string& deck, const RuleDeckInspection& inspection,
                         const std::vector<DeckSetting>& settings, const std::string& output,
                         uint64_t& header_lines, ErrorHandler& error) {
    // The deck's path goes into the header comment and, through its directory, into rewritten includes.
    if (!quotable_in_deck(deck)) {
        error.set_error("The rule deck path '" + deck +
                        "' holds a double quote or a line break and cannot be written to Lumora's copy.");
        return false;
    }
    std::string text;
    if (read_text_file(deck, text, MAX_RULE_DECK_BYTES) != TextFileStatus::Ok) {
        error.set_error("Unable to read rule deck '" + deck + "'.");
        return false;
    }
    std::vector<LineRecord> lines = split_lines(text);
    text.clear();
    // The header has at least this line, so header_lines is 1 or more.
    std::vector<std::string> header{"// Prepared by Lumora from '" + deck + "'."};
    const fs::path deck_path(deck);

    for (const DeckSetting& setting : settings) {
        const std::string statement_text = setting.statement();
        auto found = inspection.keyword_statements.find(setting.keyword);
        // A missing statement goes into the header, above the deck's first line, and only if the
        // setting allows it.
        if (found == inspection.keyword_statements.end() || found->second.empty()) {
            if (setting.add_if_missing) header.push_back(statement_text);
            continue;
        }
        if (!setting.replace_existing) continue;
        for (const RuleDeckStatement& statement : found->second) {
            // A statement may name a variable instead of a value. For "LAYOUT PATH GDS" with
            // "VARIABLE GDS ENVIRONMENT", the statement gets the value itself and the declaration
            // becomes "VARIABLE GDS <value>", so other uses of GDS see the same value.
            const RuleDeckStatement* variable = nullptr;
            if (!statement.tokens.empty()) {
                auto bound = inspection.environment_variables.find(upper_text(statement.tokens[0]));
                if (bound != inspection.environment_variables.end()) variable = &bound->second;
            }
            // Both lines have to stand in the deck: an index into an included file would hit an
            // unrelated line of `lines`. Stopping here avoids a run that still uses the included
            // file's value.
            for (const RuleDeckStatement* concerned : {&statement, variable}) {
                if (!concerned || fs::path(concerned->file) == deck_path) continue;
                error.set_error("The rule deck sets " + setting.keyword + " in '" + concerned->file + "' (line " +
                                std::to_string(concerned->line + 1) +
                                "), an included file Lumora cannot change in its copy of '" +
                                deck_path.filename().string() + "'. Declare the statement in the deck itself.");
                return false;
            }
            replace_statement_line(lines, statement, statement_text);
            if (variable)
                replace_statement_line(lines, *variable, "VARIABLE " + variable->tokens[0] + " " + setting.value);
        }
    }
    for (const RuleDeckStatement& statement : inspection.relative_includes) {
        std::error_code ec;
        // The copy may lie elsewhere, so the path is resolved against the deck's directory. For
        // the deck /d/run/top.rul, "../inc/a.rul" becomes "/d/inc/a.rul".
        fs::path absolute = fs::absolute(deck_path.parent_path() / statement.tokens[0], ec);
        const std::string path = (ec ? deck_path.parent_path() / statement.tokens[0] : absolute)
                                     .lexically_normal()
                                     .string();
        if (!quotable_in_deck(path)) {
            error.set_error("The INCLUDE path '" + path + "' of rule deck '" + deck +
                            "' holds a double quote or a line break and cannot be written to Lumora's copy.");
            return false;
        }
        replace_statement_line(lines, statement, "INCLUDE " + double_quote(path));
    }

    // Opened only after all checks have passed, so a refused deck leaves an existing output file
    // untouched.
    std::FILE* file = std::fopen(output.c_str(), "wb");
    bool ok = file != nullptr;
    if (ok) {
        for (const std::string& line : header) {
            ok = ok && std::fwrite(line.data(), 1, line.size(), file) == line.size() && std::fputc('\n', file) != EOF;
        }
        for (const LineRecord& line : lines) {
            ok = ok && std::fwrite(line.text.data(), 1, line.text.size(), file) == line.text.size() &&
                 std::fwrite(line.terminator.data(), 1, line.terminator.size(), file) == line.terminator.size();
        }
        // fclose stands first so that the file is closed even after a failed write; its own result
        // counts because buffered data may fail only now.
        ok = std::fclose(file) == 0 && ok;
    }
    if (!ok) {
        error.set_error("Unable to write '" + output + "'.");
        return false;
    }
    header_lines = header.size();
    return true;
}

}  // namespace lumo
