// Placeholder until this unit is written.
#include "archive/database.h"
uint64_t folder_unpack_size(const Folder *) { return 0; }
void folder_free(Folder *) {}
void archive_tables_free(ArchiveTables *) {}
void archive_free(ArchiveDatabase *) {}
