// The files the tests give the programs: the sample drop file, its
// rewrites, scratch directories and whole-file reads and writes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// The sample drop file, examples/DORINFO1.DEF: 13 lines as a BBS writes them,
// with CR LF line ends. Defined here, so that it is ready before any test
// file's own constants made from it.
inline std::string const drop_file =
#include "sample_drop_file.inc"
    ;

// The drop file with its fifth line in place of "2400 BAUD,N,8,1".
std::string with_speed_line(std::string_view speed_line);

// `file` (the sample drop file unless given) as a run with `rate` leaves it:
// its "2400 BAUD" with the rate in place of 2400.
std::string rewritten_with(std::string const& rate, std::string const& file = drop_file);

// `text` with node `digit` in place of every '#', as in "DORINFO#.DEF".
std::string for_node(std::string text, char digit);

// The repository's text as a DOS disk holds it: CR LF line ends.
std::string with_crlf(std::string const& text);

// A fresh empty directory, removed with all it holds at the end of the test.
class scratch_directory {
public:
    scratch_directory();
    ~scratch_directory();
    scratch_directory(scratch_directory const&) = delete;
    scratch_directory& operator=(scratch_directory const&) = delete;

    std::filesystem::path const& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

void write_file(std::filesystem::path const& path, std::string_view bytes);
std::string read_file(std::filesystem::path const& path);

// How often `what` stands in `text`, as a call's name in strace's log.
inline int count_of(std::string_view text, std::string_view what)
{
    int count = 0;
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string_view::npos; at += what.size())
        ++count;
    return count;
}

// The names in a directory, sorted.
std::vector<std::string> names_in(std::filesystem::path const& directory);

// `names`, sorted, with the lock file of node `digit` (DORINFO#.LCK), which
// stays in a folder where a run has taken its turn.
std::vector<std::string> with_lock_file(std::vector<std::string> names, char digit = '1');

}  // namespace test_support
