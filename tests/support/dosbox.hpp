// The DOS programs under DOSBox, through tests/support/dosbox-run.in: a
// command tail handed over as it stands, and many tails in one session.
#pragma once

#include "programs.hpp"
#include "support/process.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace test_support {

// The command that runs `p` with `tail` as its command tail.
inline std::vector<std::string> dosbox_command_with_tail(program const& p, std::string const& tail)
{
    return {launcher, "--tail", tail, p.path};
}

// The command that runs `p` with standard error on DOSBox's screen, the
// `settings` (as {"NAME=VALUE"}) in DOS's environment; the text screen as
// it stands at the end (80 by 25 characters, each followed by its colour)
// comes out on standard output.
inline std::vector<std::string> dosbox_command_on_screen(program const& p, std::vector<std::string> const& settings)
{
    std::vector<std::string> command = {launcher};
    for (auto const& setting : settings)
        command.insert(command.end(), {"--set", setting});
    command.insert(command.end(), {"--screen", p.path});
    return command;
}

// The exit status of a run of `p` in `directory` with each of `tails` as
// its command tail, in turn, all in one DOSBox session (which takes most of
// the time of a run).
inline std::vector<int> dosbox_statuses_of_runs_with(program const& p, std::filesystem::path const& directory,
                                                    std::vector<std::string> const& tails)
{
    std::filesystem::path const list = directory / "TAILS.LST";
    {
        std::ofstream lines(list, std::ios::binary);
        for (auto const& tail : tails)
            lines << tail << "\n";
    }
    auto const result = run({{launcher, "--tails", list.string(), p.path}, directory});
    std::filesystem::remove(list);
    std::vector<int> statuses;
    std::istringstream lines(result.output);
    for (int status; lines >> status;)
        statuses.push_back(status);
    return statuses;
}

}  // namespace test_support
