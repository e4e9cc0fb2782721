// The numeric value of the locked rate, which decides between rewrite and usage screen.
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// Checks runtime::numeric_value against a table of texts, one generated test per row. Each row
// pairs a text with the double expected from the number at its start, so trailing text is ignored
// and a text that starts with no number expects 0.
struct value_case {
    char const* name;
    char const* text;
    double expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// value_case; without it a failure would dump the struct's raw bytes.
void PrintTo(value_case const& c, std::ostream* out) { *out << c.name; }

double const infinity = std::numeric_limits<double>::infinity();

// An exponent counts only with digits after it: "7e+" gives 7. "0x4B00" gives 0, the digit before
// the x.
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
};

class value_table : public testing::TestWithParam<value_case> {};

TEST_P(value_table, is_the_number_the_text_begins_with)
{
    auto const& c = GetParam();
    // Exact comparison, no tolerance; -0.0 equals 0, so the "-0" row accepts either sign, while a
    // NaN result would fail any row.
    EXPECT_EQ(runtime::numeric_value(c.text), c.expected);
}

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(numeric_value, value_table, testing::ValuesIn(value_cases),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace
