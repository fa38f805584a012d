// SPDX-License-Identifier: MIT
// Program entry of quelmar.
#include "extractor/platform.h"
#include "extractor/run_driver.h"

// The file this process runs, whatever name it was started under.
static const char OWN_FILE_PATH[] = "/proc/self/exe";

// The device's program entry names main only in assembly, which link-time
// optimisation does not read; used keeps it.
__attribute__((used)) int main(int argc, char **argv)
{
    ignore_write_signals();
    return run_program(argc, argv, OWN_FILE_PATH);
}
