// The zero test on the locked rate, which decides between rewrite and usage
// screen: the rate is zero where the number it begins with is zero as a double.
#include "locked_rate.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <random>
#include <string>

namespace {

struct value_case {
    char const* name;
    char const* text;
    double expected;
};

void PrintTo(value_case const& c, std::ostream* out) { *out << c.name; }

double const infinity = std::numeric_limits<double>::infinity();

value_case const value_cases[] = {
    {"whole_number", "19200", 19200},
    {"leading_blanks", " \t 38400", 38400},
    {"plus_sign", "+300", 300},
    {"minus_sign", "-300", -300},
    {"fraction", "0.5", 0.5},
    {"fraction_without_integer", ".5", 0.5},
    {"point_without_fraction", "5.", 5},
    {"exponent", "1.92e4", 19200},
    {"negative_exponent", "5E-1", 0.5},
    {"exponent_without_digits_is_not_one", "7e", 7},
    {"exponent_sign_without_digits", "7e+", 7},
    {"text_after_the_number", "19200 fast", 19200},
    {"comma_after_the_number", "19200,N", 19200},
    {"empty", "", 0},
    {"blanks_only", "   ", 0},
    {"zero", "0", 0},
    {"zero_point_zero", "0.0", 0},
    {"negative_zero", "-0", 0},
    {"zero_with_exponent", "0e10", 0},
    {"word", "fast", 0},
    {"sign_only", "+", 0},
    {"point_only", ".", 0},
    {"blank_after_sign", "- 5", 0},
    {"infinity_is_no_number", "inf", 0},
    {"infinity_spelt_out_is_no_number", "Infinity", 0},
    {"nan_is_no_number", "nan", 0},
    {"hexadecimal_is_no_number", "0x4B00", 0},
    {"too_small_for_a_double", "1e-999", 0},
    {"too_large_for_a_double", "1e999", infinity},
    {"huge_exponent", "1e99999999999999999999", infinity},
    {"tiny_exponent", "1e-99999999999999999999", 0},
    {"smallest_double", "4.9406564584124654e-324", 4.9406564584124654e-324},
    {"just_below_half_the_smallest_double", "2.4703282292062327e-324", 0},
    {"just_above_half_the_smallest_double", "2.4703282292062328e-324", 4.9406564584124654e-324},
    {"half_the_smallest_double_written_out_in_other_digits", "0.00024703282292062327208828439643411068618252990130716238221279284125033775363510437593264991818081799618989828234772285886546332835517796989819938739800539093906315035659515570226392290858392449105184435931802849936536152500319370457678249219365623669863658480757001585769269903706311928279558551332927834338409351978015531246597263579574622766465272827220056374006485499977096599470454020828166226237857393450736339007967761930577506740176324673600968951340535537458516661134223766678604162159680461914467291840300530057530849048765391711386591646239524912623653881879636239373280423891018672348497668235089863388587925628302755995657524455507255189313690836254779186948667994968324049705821028513185451396213837722826145437693412532098591327667236328125e-320", 0},
    {"one_digit_past_half_the_smallest_double", "2.47032822920623272088284396434110686182529901307162382212792841250337753635104375932649918180817996189898282347722858865463328355177969898199387398005390939063150356595155702263922908583924491051844359318028499365361525003193704576782492193656236698636584807570015857692699037063119282795585513329278343384093519780155312465972635795746227664652728272200563740064854999770965994704540208281662262378573934507363390079677619305775067401763246736009689513405355374585166611342237666786041621596804619144672918403005300575308490487653917113865916462395249126236538818796362393732804238910186723484976682350898633885879256283027559956575244555072551893136908362547791869486679949683240497058210285131854513962138377228261454376934125320985913276672363281251e-324", 4.9406564584124654e-324},
    {"zeros_before_the_digits", "000000000000000000000000000000001e-400", 0},
    {"many_zeros_after_the_point", "0.00000000000000000000000000000000000000000000000000001", 1e-53},
};

class value_table : public testing::TestWithParam<value_case> {};

// `expected` is the number as a double: the table says what the rate is
// worth, and the zero test must agree with it exactly.
TEST_P(value_table, is_zero_exactly_where_the_number_is)
{
    auto const& c = GetParam();
    EXPECT_EQ(is_zero(c.text), c.expected == 0) << c.text;
}

INSTANTIATE_TEST_SUITE_P(locked_rate, value_table, testing::ValuesIn(value_cases),
                         [](auto const& info) { return std::string(info.param.name); });

TEST(locked_rate, is_zero_exactly_where_the_c_library_reads_zero)
{
    // Random decimal numbers around the few places where the answer turns:
    // no digit but 0, and half the smallest double. strtod reads only
    // decimal numbers of this shape here, so the two must agree.
    std::mt19937 random(20261222);
    std::string const pieces[] = {"0", "00", "1", "2", "247032822920623", "2720882843964341",
                                  "25", "5", "9", ".", "e", "e-", "e+", "-", " ", "x"};
    for (int i = 0; i < 100'000; ++i) {
        std::string text;
        for (int n = 1 + static_cast<int>(random() % 8); n > 0; --n)
            text += pieces[random() % std::size(pieces)];
        if (random() % 2 == 0)
            text += "e-" + std::to_string(300 + random() % 60);
        if (text.find_first_of("x") != std::string::npos)
            continue;
        EXPECT_EQ(is_zero(text), std::strtod(text.c_str(), nullptr) == 0) << text;
    }
}

TEST(locked_rate, holds_a_line_break_where_a_byte_would_end_the_speed_line)
{
    for (char const* text : {"19200\r", "19200\n5", "\x1a"})
        EXPECT_TRUE(holds_line_break(text)) << text;
    for (char const* text : {"19200", "19200 fast", "19200,E", ""})
        EXPECT_FALSE(holds_line_break(text)) << text;
}

}  // namespace
