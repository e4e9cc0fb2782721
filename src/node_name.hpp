// The node a program serves, told by the name it is called by: RATELOK1
// works on DORINFO1.DEF, RATELOKA (or RATELOKa) on DORINFOA.DEF, which is
// DORINFOa.DEF as well, and RATELOK1F on DORINFO1F.DEF, the name Synchronet
// gives node 31's drop file. One program serves every node, installed under
// each node's name as a link or a copy.
#pragma once

#include <string_view>

// A node's digits in capitals: one of 0 to 9 and A to Z, or two hexadecimal
// digits for nodes 16 to 255 (10 to FF).
class node_digits {
public:
    constexpr node_digits() = default;
    constexpr explicit node_digits(std::string_view digits)
    {
        for (std::size_t i = 0; i < digits.size() && i < 2; ++i)
            text_[i] = digits[i] >= 'a' && digits[i] <= 'z' ? static_cast<char>(digits[i] - 'a' + 'A') : digits[i];
    }
    constexpr std::string_view view() const { return text_; }
    constexpr bool empty() const { return text_[0] == '\0'; }

private:
    char text_[3] = {};
};

// The node that the program name `name` serves ("RATELOK" in either case,
// then the digits), or none.
constexpr node_digits node_of(std::string_view name)
{
    constexpr std::string_view stem = "RATELOK";
    if (name.size() < stem.size())
        return {};
    for (std::size_t i = 0; i < stem.size(); ++i) {
        char const c = name[i] >= 'a' && name[i] <= 'z' ? static_cast<char>(name[i] - 'a' + 'A') : name[i];
        if (c != stem[i])
            return {};
    }
    node_digits const digits(name.substr(stem.size()));
    std::string_view const d = digits.view();
    auto const is_digit = [](char c) { return c >= '0' && c <= '9'; };
    auto const is_letter = [](char c) { return c >= 'A' && c <= 'Z'; };
    auto const is_hex = [&](char c) { return is_digit(c) || (c >= 'A' && c <= 'F'); };
    if (name.size() == stem.size() + 1 && (is_digit(d[0]) || is_letter(d[0])))
        return digits;
    // Two digits begin at 10: no board writes DORINFO0A.DEF.
    if (name.size() == stem.size() + 2 && is_hex(d[0]) && d[0] != '0' && is_hex(d[1]))
        return digits;
    return {};
}
