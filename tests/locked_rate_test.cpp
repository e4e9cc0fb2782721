// The zero test on the locked rate, which decides between rewrite and usage
// screen: the rate is zero where the number it begins with is zero as a double.
#include "locked_rate.hpp"
#include "rate_values.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

namespace {

using test_support::value_case;
using test_support::value_cases;

class value_table : public testing::TestWithParam<value_case> {};

// `expected` is the number as a double: the table says what the rate is
// worth, and the zero test must agree with it exactly.
TEST_P(value_table, is_zero_exactly_where_the_number_is)
{
    auto const& c = GetParam();
    EXPECT_EQ(is_worth_zero(c.text), c.expected == 0) << c.text;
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
                                  "25", "5", "9", ".", "e", "e-", "e+", "-", " "};
    for (int i = 0; i < 100'000; ++i) {
        std::string text;
        for (int n = 1 + static_cast<int>(random() % 8); n > 0; --n)
            text += pieces[random() % std::size(pieces)];
        if (random() % 2 == 0)
            text += "e-" + std::to_string(300 + random() % 60);
        EXPECT_EQ(is_worth_zero(text), std::strtod(text.c_str(), nullptr) == 0) << text;
    }
}

}  // namespace
