// The program's rules for the locked rate, the text of its command tail.
// The zero test needs no floating point, so that the DOS program runs on a
// 386SX or 486SX without a maths co-processor.
#include "locked_rate.hpp"

#include <cstdint>

namespace {

// A decimal number is zero as a double when it rounds to zero: when it is at
// most half the smallest double above zero, 2^-1075. That is 0.D * 10^-323,
// with D the 752 digits of 5^1075, worked out the first time a rate comes so
// close that they are needed (kept, they would take the DOS program 376 of
// its 9 KiB): in limbs of 8 decimal digits, the last first, 5^2 at a time.
constexpr int half_smallest_power = -323;
constexpr std::size_t half_smallest_size = 752;
constexpr std::uint32_t limb_base = 100'000'000;
std::uint32_t half_smallest_limbs[half_smallest_size / 8];

// The k-th digit of D, and 0 after its last.
char half_smallest_digit(std::size_t k)
{
    if (k >= half_smallest_size)
        return '0';
    if (half_smallest_limbs[0] == 0) {
        half_smallest_limbs[0] = 5;  // 5^1, then 537 times 5^2
        for (int n = 0; n < 537; ++n) {
            std::uint32_t carry = 0;
            for (std::uint32_t& limb : half_smallest_limbs) {
                std::uint32_t const product = limb * 25 + carry;
                limb = product % limb_base;
                carry = product / limb_base;
            }
        }
    }
    std::uint32_t limb = half_smallest_limbs[(half_smallest_size - 1 - k) / 8];
    for (std::size_t place = k % 8; place < 7; ++place)
        limb /= 10;
    return static_cast<char>('0' + limb % 10);
}

// Larger exponents change no answer, and smaller ones cannot overflow.
constexpr int most_exponent = 100'000'000;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool is_worth_zero(std::string_view locked_rate)
{
    // One pass over the text, a byte past its end read as NUL.
    char const* at = locked_rate.data();
    char const* const end = at + locked_rate.size();
    auto const byte = [end](char const* p) { return p < end ? *p : '\0'; };
    while (byte(at) == ' ' || byte(at) == '\t')
        ++at;
    if (byte(at) == '+' || byte(at) == '-')
        ++at;

    // Only a plain decimal number counts: "inf", "nan" or "0x4B00" is no
    // number, whatever a C library would make of it. Its digits, with one
    // decimal point among them, are 0.S * 10^power, S its significant digits
    // from the first that is not 0.
    char const* first = nullptr;
    int power = 0;
    bool point = false;
    for (;; ++at) {
        char const c = byte(at);
        if (c == '.' && !point) {
            point = true;
        } else if (!is_digit(c)) {
            break;
        } else if (first == nullptr && c != '0') {
            first = at;
            power += point ? 0 : 1;
        } else if (first != nullptr ? !point : point) {
            // A digit of the integer after the first significant one, or a 0
            // of the fraction before it.
            power += point ? -1 : 1;
        }
    }
    if (first == nullptr)
        return true;
    char const* const digits_end = at;
    if (byte(at) == 'e' || byte(at) == 'E') {
        ++at;
        bool const negative = byte(at) == '-';
        if (byte(at) == '+' || negative)
            ++at;
        int exponent = 0;
        for (; is_digit(byte(at)); ++at)
            exponent = exponent >= most_exponent ? most_exponent : exponent * 10 + (*at - '0');
        power += negative ? -exponent : exponent;
    }
    if (power != half_smallest_power)
        return power < half_smallest_power;

    // S against D, digit by digit, each followed by 0s for ever.
    for (std::size_t k = 0;; ++k) {
        if (byte(first) == '.')
            ++first;
        char const digit = first < digits_end ? *first++ : '0';
        char const half = half_smallest_digit(k);
        if (digit != half)
            return digit < half;
        // Exactly half way, a double rounds to the even neighbour, which is zero.
        if (first >= digits_end && k >= half_smallest_size)
            return true;
    }
}

bool holds_line_break(std::string_view locked_rate)
{
    return locked_rate.find_first_of("\r\n\x1a") != std::string_view::npos;
}
