// Placeholder until this unit is written.
#include "extractor/output_writer.h"
ResultCode write_entry(OutputState *, char *, const FileEntry *, uint8_t *, uint32_t, bool) { return RC_OPEN_OUTPUT; }
