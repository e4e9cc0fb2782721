// The sample drop file, scratch directories and whole-file reads and writes.
#include "support/files.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace test_support {

namespace fs = std::filesystem;

std::string with_speed_line(std::string_view speed_line)
{
    std::string text = drop_file;
    // 15 is the length of the text searched for, so the CR LF after it stays. If the sample lacked
    // that text, `replace` would throw `std::out_of_range` instead of returning an unchanged file.
    text.replace(text.find("2400 BAUD,N,8,1"), 15, speed_line);
    return text;
}

std::string rewritten_with(std::string const& rate, std::string const& file)
{
    std::string text = file;
    // Searches for the rate with its " BAUD" but replaces just the four digits, so the rest of the
    // line is kept.
    text.replace(text.find("2400 BAUD"), 4, rate);
    return text;
}

std::string for_node(std::string text, char digit)
{
    std::replace(text.begin(), text.end(), '#', digit);
    return text;
}

std::string with_crlf(std::string const& text)
{
    std::string dos;
    for (char c : text) {
        // Expects bare LF line ends: a CR LF would come out as CR CR LF.
        if (c == '\n')
            dos += '\r';
        dos += c;
    }
    return dos;
}

scratch_directory::scratch_directory()
{
    std::random_device seed;
    // Mixing in the clock varies the names even where `random_device` repeats its values.
    std::mt19937_64 random(seed() ^ static_cast<std::uint64_t>(
                               std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = fs::temp_directory_path() / ("ratelok-test-" + std::to_string(random()));
        // Returns false when the directory already exists, so one that another run made is not
        // taken over, and removed, by this one.
        if (fs::create_directory(candidate)) {
            path_ = fs::canonical(candidate);
            return;
        }
    }
    throw std::runtime_error("cannot make a scratch directory");
}

scratch_directory::~scratch_directory()
{
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

void write_file(fs::path const& path, std::string_view bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushing here brings out a write error that the stream's destructor would swallow.
    if (!file.flush())
        throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(fs::path const& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw std::runtime_error("cannot read " + path.string());
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

std::vector<std::string> names_in(fs::path const& directory)
{
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no set order; sorting lets tests compare whole lists.
    std::ranges::sort(names);
    return names;
}

std::vector<std::string> with_lock_file(std::vector<std::string> names, char digit)
{
    names.push_back(for_node("DORINFO#.LCK", digit));
    std::ranges::sort(names);
    return names;
}

}  // namespace test_support
