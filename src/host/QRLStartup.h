#pragma once

// The start-up routine: runs the boot sequence, creates the QApplication, installs the
// application delegate and runs the event loop until the application quits.
int qrl_startup(int argc, char *argv[]);
