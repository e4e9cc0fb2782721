// The numeric value of a text, as the zero test on the locked rate needs it.
#include "runtime/runtime.hpp"

#include <cstdlib>

namespace runtime {

namespace {

std::size_t skip_digits(std::string_view text, std::size_t at)
{
    while (at < text.size() && text[at] >= '0' && text[at] <= '9')
        ++at;
    return at;
}

}  // namespace

double numeric_value(std::string_view text)
{
    std::size_t const start = std::min(text.find_first_not_of(" \t"), text.size());
    std::size_t end = start;
    if (end < text.size() && (text[end] == '+' || text[end] == '-'))
        ++end;

    // Only a plain decimal number counts: "inf", "nan" or "0x4B00" is no
    // number, whatever the C library would make of it.
    end = skip_digits(text, end);
    if (end < text.size() && text[end] == '.')
        end = skip_digits(text, end + 1);

    if (end < text.size() && (text[end] == 'e' || text[end] == 'E')) {
        std::size_t exponent = end + 1;
        if (exponent < text.size() && (text[exponent] == '+' || text[exponent] == '-'))
            ++exponent;
        if (std::size_t const exponent_end = skip_digits(text, exponent); exponent_end > exponent)
            end = exponent_end;
    }

    // The program never sets a locale, so strtod reads the point as a point.
    // It gives 0 where the span holds no digit, and the right answer for
    // values too large or too small for a double.
    std::string const number(text.substr(start, end - start));
    return std::strtod(number.c_str(), nullptr);
}

}  // namespace runtime
