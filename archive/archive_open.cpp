// Placeholder until this unit is written.
#include "archive/archive_open.h"
ResultCode archive_open(ArchiveDatabase *, ArchiveStream *) { return RC_ERROR_NO_ARCHIVE; }
