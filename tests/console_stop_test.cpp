// Ctrl-C and Ctrl-Break on Windows, pressed with GenerateConsoleCtrlEvent
// in the console the programs share. Under Wine the test runs on a
// terminal of its own (tests/support/wine-console), where each write to
// the temporary file takes seconds: a stop comes in the middle of a run.
#include "programs.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test_support;

// How Windows ends a program that Ctrl-C or Ctrl-Break stopped.
constexpr int stopped_by_console = static_cast<int>(0xC000013A);

struct console_stop {
    char const* name;
    DWORD event;
    bool wine_presses_it;  // Wine's GenerateConsoleCtrlEvent gives Ctrl-C only
};

console_stop const stops[] = {{"Ctrl-C", CTRL_C_EVENT, true}, {"Ctrl-Break", CTRL_BREAK_EVENT, false}};

bool under_wine()
{
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// The stops this system can press.
std::vector<console_stop> pressable()
{
    std::vector<console_stop> here;
    for (auto const& stop : stops) {
        if (stop.wine_presses_it || !under_wine())
            here.push_back(stop);
    }
    return here;
}

// The stop reaches every program in the console, this one too.
BOOL WINAPI let_it_pass(DWORD) { return TRUE; }

// Node 1's program, run in `folder` in the background, in this console.
launch node_run(fs::path const& folder)
{
    return {.command = {programs[0].path, "19200"}, .directory = folder};
}

void wait_for(fs::path const& path, std::uintmax_t size)
{
    auto const deadline = std::chrono::steady_clock::now() + 20s;
    std::error_code none;
    while (!(fs::exists(path, none) && fs::file_size(path, none) >= size) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
}

class console_stops : public testing::Test {
protected:
    void SetUp() override
    {
        char const* slowed = std::getenv("RATELOK_SLOWED_FOLDER");
        if (slowed == nullptr)
            GTEST_SKIP() << "run through tests/support/wine-console, which gives a console and slows the writes";
        folder_ = slowed;
        ASSERT_TRUE(SetConsoleCtrlHandler(let_it_pass, TRUE));
        for (auto const& name : names_in(folder_))
            fs::remove(folder_ / name);
    }
    void TearDown() override { SetConsoleCtrlHandler(let_it_pass, FALSE); }

    fs::path drop_path() const { return folder_ / "DORINFO1.DEF"; }
    fs::path temp() const { return folder_ / "DORINFO1.TMP"; }

    fs::path folder_;
};

TEST_F(console_stops, mid_write_leave_the_old_drop_file_and_no_temporary_file_and_end_as_windows_ends_a_stopped_program)
{
    for (auto const& stop : pressable()) {
        write_file(drop_path(), drop_file);
        background_run run(node_run(folder_));
        // The first write is under way: the rest of the file takes seconds.
        wait_for(temp(), 0);
        std::this_thread::sleep_for(200ms);
        std::error_code none;
        ASSERT_LT(fs::file_size(temp(), none), drop_file.size()) << stop.name << ": the run is not inside its write";
        ASSERT_TRUE(GenerateConsoleCtrlEvent(stop.event, 0)) << stop.name;
        auto const& result = run.wait();

        EXPECT_EQ(result.status, stopped_by_console) << stop.name << ": " << result.console;
        EXPECT_EQ(result.console, std::string("RATELOK1: stopped by ") + stop.name + " before the drop file was rewritten\r\n")
            << stop.name;
        EXPECT_EQ(read_file(drop_path()), drop_file) << stop.name;
        EXPECT_EQ(names_in(folder_), with_lock_file({"DORINFO1.DEF"})) << stop.name;
    }
}

TEST_F(console_stops, once_the_replace_has_begun_wait_for_it_and_the_run_ends_as_rewritten)
{
    std::string const rewritten = rewritten_with("19200");
    for (auto const& stop : pressable()) {
        write_file(drop_path(), drop_file);
        // A reader that does not let the drop file be deleted holds the
        // replace up once the temporary file is written.
        HANDLE const reader = CreateFileW(drop_path().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(reader, INVALID_HANDLE_VALUE);
        background_run run(node_run(folder_));
        wait_for(temp(), rewritten.size());
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(GenerateConsoleCtrlEvent(stop.event, 0)) << stop.name;
        std::this_thread::sleep_for(300ms);
        CloseHandle(reader);
        auto const& result = run.wait();

        EXPECT_EQ(result.status, 0) << stop.name << ": " << result.console;
        EXPECT_EQ(result.console, "") << stop.name;
        EXPECT_EQ(read_file(drop_path()), rewritten) << stop.name;
        EXPECT_EQ(names_in(folder_), with_lock_file({"DORINFO1.DEF"})) << stop.name;
    }
}

}  // namespace
