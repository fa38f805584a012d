// SPDX-License-Identifier: MIT
// What the fuzz targets share: a broken promise says which, then ends the
// run, which libFuzzer reports as a finding with the input that caused it.
#pragma once

#include <stdio.h>
#include <stdlib.h>

static inline void finding(bool broken, const char *what)
{
    if (!broken)
        return;
    fprintf(stderr, "finding: %s\n", what);
    abort();
}
