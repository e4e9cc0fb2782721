// Between the run-time layer's common file and each system's file: what each
// system provides to the common part, and the texts and limits that every
// system's part uses alike.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace runtime {

// Provided by each system's file.

// Whatever the system needs settled before the run opens any file.
void prepare_process();

// Closes and removes the temporary file that this run created and has not
// yet put in place, if there is one.
void discard_pending_output();

// Writes one line to the console from its parts, and the line end.
void console_parts(std::string_view const* parts, std::size_t count);

// Provided by common.cpp, the same on every system.

// A run waits this long for another that holds the temporary file: a
// rewrite takes milliseconds, so a run still at work after it is stuck.
constexpr long most_milliseconds_waiting = 10'000;

// Sets the C++ library's new and terminate handlers, which end in the error
// stop (on systems whose programs link the library).
void set_handlers();

// The error stops that every system words alike.
[[noreturn]] void stop_after_waiting(std::string_view drop_file_name);
[[noreturn]] void stop_on_hard_link(std::string_view drop_file_name);
[[noreturn]] void stop_on_unexpected_error();

// Says on the console what failed and why, as the error stop does, where
// the run goes on: its work is done all the same.
void warn(std::initializer_list<std::string_view> action, std::string_view reason);

// Says that a hang-up or Ctrl-C (`what`) stopped the run before it
// replaced the drop file. Safe in a signal handler: it needs no memory.
void report_stopped_by(std::string_view what);

}  // namespace runtime
