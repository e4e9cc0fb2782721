// The program's rules for the locked rate, the text of its command tail.
#pragma once

#include <string_view>

// True where the value of the decimal number that begins the rate, after
// blanks, is zero as a double, and where no such number begins it (a word is
// no number). The number is an optional sign, digits with an optional decimal
// point, and an optional exponent.
bool is_worth_zero(std::string_view locked_rate);

// True where the rate holds a line break or Ctrl-Z. A DOS command tail can
// hold neither, and in the drop file one would start a line of its own and
// move every line after it.
bool holds_line_break(std::string_view locked_rate);
