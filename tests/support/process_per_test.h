// Running a test program as GoogleTest programs are run, with every test it selects.
#pragma once

namespace kctest {

// The wrapper's state is process-wide and the behaviour tests never finalise or unload it, so
// two of them in one process see each other's state (or wait for ever). When the command line
// selects more than one test and does not only list them, this runs each selected test in a
// process of its own, one after another (as CTest does), prints each one's output and a summary,
// and returns the exit code for main(): 0 when every test passed. It returns -1 when this
// process should run its tests itself: a listing, a help text, or no more than one test.
int RunEachTestInAProcessOfItsOwn(int argc, char** argv);

}  // namespace kctest
