// The speed-line rewrite on bytes in memory, whole and in blocks of every size.
#include "speed_line.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace std::string_literals;

// Collects the rewriter's output in one string. It appends rather than assigns because one rewrite
// may arrive in many pieces, and callers may clear the text between feeds to measure a single
// piece.
struct into_string : speed_line_rewriter::output {
    void write(std::string_view bytes) override { text.append(bytes); }
    std::string text;
};

// What the rewrite makes of `input` fed in blocks of `block_size` bytes;
// nothing when the input holds no speed line.
std::optional<std::string> rewrite(std::string_view input, std::string_view rate,
                                   std::size_t block_size)
{
    // The rewriter carries its place in the file from one feed to the next, so each call starts a
    // fresh one; reusing one would go on counting lines from the previous input.
    speed_line_rewriter rewriter(rate);
    into_string rewritten;
    // The last block may be shorter, since substr stops at the end of the input: the nine bytes of
    // "A\rB\rC\rD\r\n" in blocks of 4 go in as 4, 4 and 1, which parts the last CR from its LF. A
    // block size of 0 would never advance, so callers start at 1. An empty input is never fed at
    // all.
    for (std::size_t at = 0; at < input.size(); at += block_size)
        rewriter.feed(input.substr(at, block_size), rewritten);
    // Finishing takes the output too, because some bytes can be settled only at the end of the
    // input, such as the line end added to an unended last line. When it reports no speed line,
    // whatever was already written is thrown away, so "no speed line" can't be mistaken for an
    // empty result.
    if (!rewriter.finish(rewritten))
        return std::nullopt;
    return rewritten.text;
}

struct rewrite_case {
    // Becomes part of the test's name, so it must be unique in its table and hold only letters,
    // digits and underscores.
    char const* name;
    std::string input;
    std::string rate;
    std::string expected;
};

// GoogleTest finds this by the argument's type and prints the case's name instead of a dump of its
// bytes.
void PrintTo(rewrite_case const& c, std::ostream* out) { *out << c.name; }

// Exactly four lines, each ended with CR LF, so whatever a case appends begins the fifth line, the
// speed line. It must stay above the tables: they are built from it at start-up, in the order of
// definition.
std::string const head = "BBS\r\nSAM\r\nSYSOP\r\nCOM1\r\n";

// The old rate is everything on line five before its first comma, or the whole line if it has
// none: ' "14400 BPS ARQ",N,8,1' becomes "19200 BAUD,N,8,1", and "2400" becomes "19200 BAUD". An
// added line end copies the first line's and goes before a final run of Ctrl-Z, so "-1\x1a"
// becomes "-1\r\n\x1a". Literals holding a NUL need the s suffix, or the string would stop there;
// "\x1a" "00" is split because a hex escape would swallow the zeros.
rewrite_case const rewrite_cases[] = {
    {"replaces_the_rate", head + "300 BAUD,N,8,1\r\n0\r\nJOHN\r\n", "19200",
     head + "19200 BAUD,N,8,1\r\n0\r\nJOHN\r\n"},
    {"exactly_five_lines_stay_five", head + "2400 BAUD,N,8,1\r\n", "19200",
     head + "19200 BAUD,N,8,1\r\n"},
    {"keeps_lf_line_ends", "A\nB\nC\nD\n2400 BAUD,N,8,1\nE\n", "38400",
     "A\nB\nC\nD\n38400 BAUD,N,8,1\nE\n"},
    {"keeps_cr_line_ends", "A\rB\rC\rD\r2400 BAUD,N,8,1\rE\r", "38400",
     "A\rB\rC\rD\r38400 BAUD,N,8,1\rE\r"},
    {"keeps_each_line_its_own_line_end", "A\r\nB\nC\rD\n2400 BAUD,N,8,1\r\rE\n", "57600",
     "A\r\nB\nC\rD\n57600 BAUD,N,8,1\r\rE\n"},
    {"copies_empty_lines", "\r\n\r\n\r\n\r\n2400 BAUD,N,8,1\r\n\r\n\r\nX\r\n", "9600",
     "\r\n\r\n\r\n\r\n9600 BAUD,N,8,1\r\n\r\n\r\nX\r\n"},
    {"ends_an_unended_last_line_as_the_first_line", head + "2400 BAUD,N,8,1\r\n-1", "19200",
     head + "19200 BAUD,N,8,1\r\n-1\r\n"},
    {"ends_an_unended_last_line_with_lf_in_an_lf_file", "A\nB\nC\nD\n2400 BAUD,N,8,1\n-1",
     "19200", "A\nB\nC\nD\n19200 BAUD,N,8,1\n-1\n"},
    {"ends_an_unended_last_line_with_cr_in_a_cr_file", "A\rB\rC\rD\r2400 BAUD,N,8,1\r-1",
     "19200", "A\rB\rC\rD\r19200 BAUD,N,8,1\r-1\r"},
    {"ends_an_unended_speed_line", head + "2400 BAUD,N,8,1", "19200",
     head + "19200 BAUD,N,8,1\r\n"},
    {"ends_an_unended_speed_line_without_comma", "A\nB\nC\nD\n2400", "19200",
     "A\nB\nC\nD\n19200 BAUD\n"},
    {"replaces_a_bare_number", head + "2400,N,8,1\r\n", "19200", head + "19200 BAUD,N,8,1\r\n"},
    {"drops_whatever_the_old_rate_held", head + " \"14400 BPS ARQ\",N,8,1\r\n", "19200",
     head + "19200 BAUD,N,8,1\r\n"},
    {"takes_the_rate_text_whole", head + "2400 BAUD,N,8,1\r\n", "19200 fast",
     head + "19200 fast BAUD,N,8,1\r\n"},
    {"takes_a_comma_in_the_rate_as_it_is", head + "2400 BAUD,N,8,1\r\n", "19200,E",
     head + "19200,E BAUD,N,8,1\r\n"},
    {"keeps_fewer_fields_on_their_line", head + "2400 BAUD,N\r\n0\r\nJOHN\r\n", "19200",
     head + "19200 BAUD,N\r\n0\r\nJOHN\r\n"},
    {"keeps_more_fields_on_their_line", head + "2400 BAUD,N,8,1,RTS\r\n0\r\n", "19200",
     head + "19200 BAUD,N,8,1,RTS\r\n0\r\n"},
    {"puts_the_rate_on_a_line_without_comma", head + "2400 BAUD\r\n0\r\n", "19200",
     head + "19200 BAUD\r\n0\r\n"},
    {"puts_the_rate_on_an_empty_speed_line", head + "\r\n0\r\n", "19200",
     head + "19200 BAUD\r\n0\r\n"},
    {"puts_the_rate_before_a_leading_comma", head + ",N,8,1\r\n", "19200",
     head + "19200 BAUD,N,8,1\r\n"},
    {"keeps_blanks_and_quotes_in_the_kept_fields", head + "2400 BAUD, \"N\" ,8, 1 \r\n", "300",
     head + "300 BAUD, \"N\" ,8, 1 \r\n"},
    {"keeps_a_final_ctrl_z_last", head + "2400 BAUD,N,8,1\r\n-1\r\n\x1a", "19200",
     head + "19200 BAUD,N,8,1\r\n-1\r\n\x1a"},
    {"ends_the_last_line_before_a_final_ctrl_z", head + "2400 BAUD,N,8,1\r\n-1\x1a", "19200",
     head + "19200 BAUD,N,8,1\r\n-1\r\n\x1a"},
    {"ends_a_speed_line_before_a_final_ctrl_z", head + "2400 BAUD,N,8,1\x1a", "19200",
     head + "19200 BAUD,N,8,1\r\n\x1a"},
    {"keeps_a_final_run_of_ctrl_z_whole", head + "2400 BAUD,N,8,1\r\n-1\r\n\x1a\x1a\x1a", "19200",
     head + "19200 BAUD,N,8,1\r\n-1\r\n\x1a\x1a\x1a"},
    {"ends_the_last_line_before_a_final_run_of_ctrl_z", head + "2400 BAUD,N,8,1\r\n-1" + std::string(40, '\x1a'),
     "19200", head + "19200 BAUD,N,8,1\r\n-1\r\n" + std::string(40, '\x1a')},
    {"copies_a_run_of_ctrl_z_that_is_not_last", head + "2400 BAUD,N,8,1\r\n" + std::string(40, '\x1a') + "-1\r\n",
     "19200", head + "19200 BAUD,N,8,1\r\n" + std::string(40, '\x1a') + "-1\r\n"},
    {"drops_ctrl_z_in_the_old_rate", head + "24\x1a\x1a" "00 BAUD,N,8,1\r\n", "19200",
     head + "19200 BAUD,N,8,1\r\n"},
    {"copies_a_ctrl_z_that_is_not_last", head + "2400 BAUD,N\x1a,8,1\r\n\x1a-1\r\n", "19200",
     head + "19200 BAUD,N\x1a,8,1\r\n\x1a-1\r\n"},
    {"copies_nul_and_eight_bit_bytes", "\xb0\xb1\r\nN\0L\r\n\xff\r\n\x80\r\n2400 BAUD,\0,8,1\r\n\xe9\0\r\n"s,
     "19200", "\xb0\xb1\r\nN\0L\r\n\xff\r\n\x80\r\n19200 BAUD,\0,8,1\r\n\xe9\0\r\n"s},
};

class rewrite_table : public testing::TestWithParam<rewrite_case> {};

TEST_P(rewrite_table, gives_the_expected_bytes_in_blocks_of_any_size)
{
    auto const& c = GetParam();
    // Size 1 parts every CR LF and every run of Ctrl-Z; the largest size feeds the input whole.
    // Every split must give the same bytes.
    for (std::size_t block_size = 1; block_size <= c.input.size(); ++block_size)
        EXPECT_EQ(rewrite(c.input, c.rate, block_size), c.expected) << "blocks of " << block_size;
}

INSTANTIATE_TEST_SUITE_P(speed_line, rewrite_table, testing::ValuesIn(rewrite_cases),
                         [](auto const& info) { return std::string(info.param.name); });

struct short_case {
    char const* name;
    std::string input;
};

void PrintTo(short_case const& c, std::ostream* out) { *out << c.name; }

// Inputs whose fifth line never begins. A lone Ctrl-Z after four lines doesn't count as one, and
// neither does the LF that completes the fourth line's CR LF, even where the earlier lines end in
// a bare CR. An empty fifth line with its own line end does count, as the table above shows.
short_case const short_cases[] = {
    {"empty_file", ""},
    {"four_lines", head},
    {"four_lines_the_last_unended", "BBS\r\nSAM\r\nSYSOP\r\nCOM1"},
    {"four_lines_and_a_ctrl_z", head + "\x1a"},
    {"four_lines_and_the_lf_of_their_cr_lf", "A\rB\rC\rD\r\n"},
};

// A fixture of its own, because a fixture is tied to one parameter type.
class short_file_table : public testing::TestWithParam<short_case> {};

TEST_P(short_file_table, has_no_speed_line_to_rewrite)
{
    auto const& c = GetParam();
    // At least one pass, or the empty file would be tested with none. The type is spelled out
    // because size() and the literal 1 differ in type.
    for (std::size_t block_size = 1; block_size <= std::max<std::size_t>(c.input.size(), 1); ++block_size)
        EXPECT_EQ(rewrite(c.input, "19200", block_size), std::nullopt) << "blocks of " << block_size;
}

INSTANTIATE_TEST_SUITE_P(speed_line, short_file_table, testing::ValuesIn(short_cases),
                         [](auto const& info) { return std::string(info.param.name); });

// Whether a drop file is the rewrite of another (the old one aside that a
// DOS run cut off between its renames leaves beside it): the same but for
// the old rate.
struct rewrite_of_case {
    char const* name;
    std::string file;
    std::string original;
    bool is_rewrite;
};

void PrintTo(rewrite_of_case const& c, std::ostream* out) { *out << c.name; }

// Only the first field of line five may differ: "38400 BAUD" against "57600" still matches, while
// a changed line end or one more line does not. Two identical files match if they have a speed
// line; with fewer than five lines even they don't.
rewrite_of_case const rewrite_of_cases[] = {
    {"its_rewrite", head + "19200 BAUD,N,8,1\r\n0\r\nJOHN\r\n", head + "2400 BAUD,N,8,1\r\n0\r\nJOHN\r\n", true},
    {"itself", head + "2400 BAUD,N,8,1\r\nJOHN\r\n", head + "2400 BAUD,N,8,1\r\nJOHN\r\n", true},
    {"a_bare_rate_rewritten", "A\nB\nC\nD\n38400 BAUD\nE\n", "A\nB\nC\nD\n57600\nE\n", true},
    {"cr_line_ends", "A\rB\rC\rD\r38400 BAUD,N\rE\r", "A\rB\rC\rD\r2400 BAUD,N\rE\r", true},
    {"a_cr_lf_is_one_line_end", "A\r\nB\r\nC\r\nD\r\n38400 BAUD,N\r\n", "A\r\nB\r\nC\r\nD\r\n2400 BAUD,N\r\n", true},
    {"another_caller", head + "19200 BAUD,N,8,1\r\nJOHN\r\n", head + "2400 BAUD,N,8,1\r\nMARY\r\n", false},
    {"another_field_of_the_speed_line", head + "19200 BAUD,E,7,1\r\n", head + "2400 BAUD,N,8,1\r\n", false},
    {"another_of_the_first_four_lines", "BBS\r\nSAM\r\nSYSOP\r\nCOM2\r\n19200 BAUD,N\r\n",
     head + "19200 BAUD,N\r\n", false},
    {"a_line_more", head + "19200 BAUD,N,8,1\r\nJOHN\r\nDOE\r\n", head + "2400 BAUD,N,8,1\r\nJOHN\r\n", false},
    {"another_line_end", head + "19200 BAUD,N,8,1\nJOHN\r\n", head + "2400 BAUD,N,8,1\r\nJOHN\r\n", false},
    {"fewer_than_five_lines", "BBS\r\nSAM\r\n", "BBS\r\nSAM\r\n", false},
};

class rewrite_of_table : public testing::TestWithParam<rewrite_of_case> {};

TEST_P(rewrite_of_table, is_told_by_all_but_the_old_rate)
{
    auto const& c = GetParam();
    EXPECT_EQ(is_rewrite_of(c.file, c.original), c.is_rewrite);
    // The answer must not depend on which file is named first, so each case is asked both ways.
    EXPECT_EQ(is_rewrite_of(c.original, c.file), c.is_rewrite);
}

INSTANTIATE_TEST_SUITE_P(speed_line, rewrite_of_table, testing::ValuesIn(rewrite_of_cases),
                         [](auto const& info) { return std::string(info.param.name); });

TEST(speed_line, knows_each_rewrite_of_a_file_whose_lines_all_end_for_one)
{
    // A rewrite changes nothing but the first field of the speed line where
    // every line has its line end (it ends a last line that has none) and the
    // rate holds no comma (which would make it two fields).
    int known = 0;
    for (auto const& c : rewrite_cases) {
        // Looking at the last byte is enough, since only the last line can lack its end. This also
        // passes over inputs that end in Ctrl-Z. A rate of "19200,E" would leave "19200" as the
        // first field and push "E BAUD" into the fields that must match.
        if ((!c.input.ends_with('\n') && !c.input.ends_with('\r')) || c.rate.find(',') != std::string::npos)
            continue;
        EXPECT_TRUE(is_rewrite_of(c.expected, c.input)) << c.name;
        ++known;
    }
    // Keeps the test from passing on nothing, should changes to the table leave the filter above
    // few cases to let through.
    EXPECT_GE(known, 6);
}

TEST(speed_line, never_holds_more_than_it_was_fed_past_the_rate)
{
    // A speed line and a last line far longer than any block still come out
    // block by block, never gathered up.
    speed_line_rewriter rewriter("19200");
    into_string rewritten;
    std::string const start = head + "2400 BAUD";
    rewriter.feed(start, rewritten);
    // Drops what the first four lines produced, so the first check below measures one block's
    // output alone.
    rewritten.text.clear();
    std::string const block(4096, 'N');
    for (int i = 0; i < 1000; ++i) {
        rewriter.feed(block, rewritten);
        // The text is cleared after each feed, so the limit of 4096 + 16 = 4112 bytes holds for
        // one feed, not for the total of 1000.
        EXPECT_LE(rewritten.text.size(), block.size() + 16);
        rewritten.text.clear();
    }
}

}  // namespace
