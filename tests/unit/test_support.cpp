// Shared helpers of the unit tests live in test_support.h; this file holds
// their definitions.
#include "test_support.h"
