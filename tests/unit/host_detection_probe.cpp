// The program that the folder tests of host detection start (Windows only): it asks the
// product's host detection about itself, from wherever the test copied it.
// Exit code: 10 for a known host, 20 for another.
#include "wrapper/host_detection.h"

int main() { return kc::DetectKnownHost() ? 10 : 20; }
