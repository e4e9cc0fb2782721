// libFuzzer target for the speed-line rewrite. The first byte of an input
// picks the rate's length and a block size, the rate follows, and the rest is
// the drop file. Each rewrite is checked against a line split of its own.
#include "speed_line.hpp"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct line {
    std::string_view text;
    std::string_view end;  // empty only for a last line without one
};

struct drop_file {
    std::vector<line> lines;
    std::size_t ctrl_z_at_end = 0;  // the end-of-file mark, a run of Ctrl-Z
};

drop_file split(std::string_view bytes)
{
    drop_file file;
    while (!bytes.empty() && bytes.back() == '\x1a') {
        ++file.ctrl_z_at_end;
        bytes.remove_suffix(1);
    }
    while (!bytes.empty()) {
        std::size_t const end = std::min(bytes.find_first_of("\r\n"), bytes.size());
        std::size_t end_size = end == bytes.size() ? 0 : 1;
        if (end_size == 1 && bytes[end] == '\r' && end + 1 < bytes.size() && bytes[end + 1] == '\n')
            end_size = 2;
        file.lines.push_back({bytes.substr(0, end), bytes.substr(end, end_size)});
        bytes.remove_prefix(end + end_size);
    }
    return file;
}

struct into_string : speed_line_rewriter::output {
    void write(std::string_view bytes) override { text.append(bytes); }
    std::string text;
};

std::optional<std::string> rewrite(std::string_view input, std::string_view rate, std::size_t block)
{
    speed_line_rewriter rewriter(rate);
    into_string rewritten;
    for (std::size_t at = 0; at < input.size(); at += block)
        rewriter.feed(input.substr(at, block), rewritten);
    if (!rewriter.finish(rewritten))
        return std::nullopt;
    return rewritten.text;
}

void check(bool condition)
{
    if (!condition)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::size_t const rate_size = 1 + data[0] % 16;
    std::size_t const block = 1 + std::size_t{data[0]} / 16 * 7;
    if (size < 1 + rate_size)
        return 0;
    // The program refuses a rate with a line break or Ctrl-Z; a comma would
    // add a field and make the rewrite of the rewrite differ.
    std::string rate(reinterpret_cast<char const*>(data) + 1, rate_size);
    for (char& c : rate) {
        if (c == ',' || c == '\r' || c == '\n' || c == '\x1a')
            c = '9';
    }
    std::string_view const input(reinterpret_cast<char const*>(data) + 1 + rate_size,
                                 size - 1 - rate_size);

    auto const rewritten = rewrite(input, rate, block);
    auto const before = split(input);
    if (!rewritten) {
        check(before.lines.size() < 5);
        return 0;
    }
    check(rewrite(input, rate, input.size() + 1) == rewritten);

    auto const after = split(*rewritten);
    check(after.lines.size() == before.lines.size());
    check(after.ctrl_z_at_end == before.ctrl_z_at_end);
    for (std::size_t i = 0; i < before.lines.size(); ++i) {
        auto const& old_line = before.lines[i];
        auto const& new_line = after.lines[i];
        bool const is_last = i + 1 == before.lines.size();
        if (old_line.end.empty())
            check(is_last && new_line.end == before.lines[0].end);
        else
            check(new_line.end == old_line.end);
        if (i != 4) {
            check(new_line.text == old_line.text);
            continue;
        }
        std::string const new_rate = rate + " BAUD";
        check(new_line.text.substr(0, new_rate.size()) == new_rate);
        std::size_t const comma = old_line.text.find(',');
        std::string_view const kept =
            comma == std::string_view::npos ? std::string_view() : old_line.text.substr(comma);
        check(new_line.text.substr(new_rate.size()) == kept);
    }

    check(rewrite(*rewritten, rate, block) == rewritten);
    return 0;
}
