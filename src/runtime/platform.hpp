// What each system's file in this folder provides to the parts of the
// run-time layer that are the same on every system.
#pragma once

namespace runtime {

// Whatever the system needs settled before the run opens any file.
void prepare_process();

// Closes and removes the temporary file that this run created and has not
// yet put in place, if there is one.
void discard_pending_output();

}  // namespace runtime
