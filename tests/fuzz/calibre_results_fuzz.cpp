// Fuzz driver for the readers of Calibre input: ASCII results databases, and the line, token and keyword
// tools that rule-deck inspection and console interpretation run on outside text.

#include <cstdlib>

#include "fuzz_driver.h"
#include "verification/calibre_engine.h"
#include "verification/calibre_results.h"
#include "verification/rule_deck.h"

namespace {

using namespace lumo;

// The first byte picks the path and the rest is the text under test. An even byte reads it as a
// results database, an odd one runs the text tools. Empty input has no selector byte and is
// skipped.
void run(const std::string& input) {
    if (input.empty()) return;
    const std::string bytes = input.substr(1);
    if (input[0] % 2 == 0) {
        lumo::fuzz::count_surface("results database");
        MemorySource source(bytes);
        VerificationResult result;
        ErrorHandler error;
        // The cast keeps the remainder within 0 to 4 where char is signed: a negative remainder
        // would become a huge limit. Byte 6 gives limit 1. Limit 0 is exempt from the marker count
        // check below.
        const uint64_t limit = uint8_t(input[0]) % 5;
        const bool ok = read_calibre_results(source, "fuzz", limit, result, error);
        lumo::fuzz::check(ok == error.ok(), "result and error agree");
        if (ok) {
            lumo::fuzz::check(result.dump.is_object(), "a dump is an object");
            const auto& markers = result.dump["markers"];
            lumo::fuzz::check(limit == 0 || markers.size() <= limit, "the limit holds");
            lumo::fuzz::check(result.dump["total"].get<uint64_t>() >= markers.size(), "total counts every marker");
        } else {
            lumo::fuzz::check(result.dump.is_null(), "a failed read leaves the dump alone");
        }
        return;
    }
    lumo::fuzz::count_surface("deck text");
    std::size_t total = 0;
    for (const LineRecord& line : split_lines(bytes)) {
        total += line.text.size() + line.terminator.size();
        tokenize_statement(line.text);
        std::string_view rest;
        for (const char* keyword : RULE_DECK_KEYWORDS)
            if (match_keyword(line.text, keyword, rest))
                lumo::fuzz::check(rest.size() <= line.text.size(), "the rest lies in the line");
    }
    // Text and terminator are summed apart, so a byte that split_lines drops or hands out twice
    // breaks the equality.
    lumo::fuzz::check(total == bytes.size(), "lines cover the text");
    ErrorHandler error;
    // The selector byte doubles as the first field, so the value passed here is odd and never
    // zero.
    interpret_calibre_output({int32_t(input[0]), bytes}, true, 3, error);
}

// The explicit length of 1 is needed for the zero selector: built from a plain C string it would
// come out empty, and the seed would start with 'T'.
std::vector<std::string> seeds() {
    return {
        std::string("\0", 1) + "TOP 1000\nwidth.\n2 2 1 Jan 1\ncomment\np 1 4\n0 0\n0 1000\n1500 1000\n1500 0\n"
                               "e 2 2\nCN RING c 0 1 -1 0 5000 0\n0 0 10 0\n0 5 10 5\n",
        std::string("\2", 1) + "TOP 1\nc\n3 3 0\ne 1 3\nCN A 1 0 0 1 0 0\n1 2 3 4\n5 6 7 8\n9 10 11 12\np 2 1\n1 1\n",
        std::string("\1", 1) + "LAYOUT PATH \"a.gds\" // x\r\nINCLUDE sub.svrf\nERROR: bad\nALL X LICENSES ARE IN USE\n",
    };
}

}  // namespace

LUMORA_FUZZ_DRIVER("calibre_results_fuzz", seeds, run)
