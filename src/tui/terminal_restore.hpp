// The last line of defence for the user's terminal: whatever ends the program while the
// interface is up (std::terminate, a fault, any signal whose default action ends the process),
// the terminal's modes are put back and the alternate screen left before it goes (the hook is
// installed by install_failure_hook, backend.hpp). What the hook
// needs lives where a signal handler can reach it without locks or allocation; only tcsetattr
// and write run in the handler.
#pragma once

#include <termios.h>

namespace bookglass::tui {

// From now on the hook restores `original` on `input_fd` (and writes the restoring sequence, once
// known, to `output_fd`).
void arm_restore(int input_fd, int output_fd, const termios& original);

// Called once the terminal description is loaded: from then on the hook also leaves the
// alternate screen and shows the cursor.
void arm_restore_sequence();

void disarm_restore();

// Arms the hook again after a suspension, with the modes the terminal had when the program came
// back; the sequence set by arm_restore_sequence stays.
void rearm_restore(const termios& original);

}  // namespace bookglass::tui
