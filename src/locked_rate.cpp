// The program's rules for the locked rate, the text of its command tail.
// The zero test needs no floating point, so that the DOS program runs on a
// 386SX or 486SX without a maths co-processor.
#include "locked_rate.hpp"

#include <array>

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view digits_at(std::string_view text, std::size_t at)
{
    std::size_t end = at;
    while (end < text.size() && is_digit(text[end]))
        ++end;
    return text.substr(at, end - at);
}

// A decimal number is zero as a double when it rounds to zero: when it is at
// most half the smallest double above zero, 2^-1075. That is 0.D * 10^-323,
// with D the 752 digits of 5^1075.
constexpr int half_smallest_power = -323;
constexpr std::string_view half_smallest_digits =
    "2470328229206232720882843964341106861825299013071623822127928412503377536351"
    "0437593264991818081799618989828234772285886546332835517796989819938739800539"
    "0939063150356595155702263922908583924491051844359318028499365361525003193704"
    "5767824921936562366986365848075700158576926990370631192827955855133292783433"
    "8409351978015531246597263579574622766465272827220056374006485499977096599470"
    "4540208281662262378573934507363390079677619305775067401763246736009689513405"
    "3553745851666113422376667860416215968046191446729184030053005753084904876539"
    "1711386591646239524912623653881879636239373280423891018672348497668235089863"
    "3885879256283027559956575244555072551893136908362547791869486679949683240497"
    "05821028513185451396213837722826145437693412532098591327667236328125";

// Kept two digits to a byte: the DOS program has 9 KiB for all it holds.
constexpr auto half_smallest_packed = [] {
    std::array<unsigned char, (half_smallest_digits.size() + 1) / 2> packed{};
    for (std::size_t k = 0; k < half_smallest_digits.size(); ++k)
        packed[k / 2] |= static_cast<unsigned char>((half_smallest_digits[k] - '0') << (k % 2 == 0 ? 4 : 0));
    return packed;
}();

char half_smallest_digit(std::size_t k)
{
    return static_cast<char>('0' + ((half_smallest_packed[k / 2] >> (k % 2 == 0 ? 4 : 0)) & 0xf));
}

// Larger exponents change no answer, and smaller ones cannot overflow.
constexpr int most_exponent = 100'000'000;

}  // namespace

bool is_worth_zero(std::string_view locked_rate)
{
    std::size_t at = locked_rate.find_first_not_of(" \t");
    if (at == std::string_view::npos)
        return true;
    if (locked_rate[at] == '+' || locked_rate[at] == '-')
        ++at;

    // Only a plain decimal number counts: "inf", "nan" or "0x4B00" is no
    // number, whatever a C library would make of it.
    std::string_view const integer = digits_at(locked_rate, at);
    at += integer.size();
    std::string_view fraction;
    if (at < locked_rate.size() && locked_rate[at] == '.') {
        fraction = digits_at(locked_rate, at + 1);
        at += 1 + fraction.size();
    }
    int exponent = 0;
    if (at < locked_rate.size() && (locked_rate[at] == 'e' || locked_rate[at] == 'E')) {
        std::size_t digits_from = at + 1;
        bool const negative = digits_from < locked_rate.size() && locked_rate[digits_from] == '-';
        if (digits_from < locked_rate.size() && (locked_rate[digits_from] == '+' || negative))
            ++digits_from;
        for (char digit : digits_at(locked_rate, digits_from))
            exponent = exponent >= most_exponent ? most_exponent : exponent * 10 + (digit - '0');
        if (negative)
            exponent = -exponent;
    }

    // The number as 0.S * 10^power, S its significant digits from the first
    // that is not 0, in `integer` and then in `fraction`.
    std::size_t const first_in_integer = integer.find_first_not_of('0');
    std::size_t const first_in_fraction = fraction.find_first_not_of('0');
    std::string_view significant_integer;
    std::string_view significant_fraction = fraction;
    int power = exponent;
    if (first_in_integer != std::string_view::npos) {
        significant_integer = integer.substr(first_in_integer);
        power += static_cast<int>(significant_integer.size());
    } else if (first_in_fraction != std::string_view::npos) {
        significant_fraction = fraction.substr(first_in_fraction);
        power -= static_cast<int>(first_in_fraction);
    } else {
        return true;
    }
    if (power != half_smallest_power)
        return power < half_smallest_power;

    auto const significant = [&](std::size_t k) {
        if (k < significant_integer.size())
            return significant_integer[k];
        k -= significant_integer.size();
        return k < significant_fraction.size() ? significant_fraction[k] : '0';
    };
    std::size_t const length = significant_integer.size() + significant_fraction.size();
    for (std::size_t k = 0; k < length || k < half_smallest_digits.size(); ++k) {
        char const half = k < half_smallest_digits.size() ? half_smallest_digit(k) : '0';
        if (significant(k) != half)
            return significant(k) < half;
    }
    // Exactly half way, a double rounds to the even neighbour, which is zero.
    return true;
}

bool holds_line_break(std::string_view locked_rate)
{
    return locked_rate.find_first_of("\r\n\x1a") != std::string_view::npos;
}
