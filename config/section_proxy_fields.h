// A section's Snell and Sudoku options as the field views the proxy builders
// take, for the pool that builds the proxy and the failover check that
// validates it alike.
#pragma once

#include "config/section_record.h"
#include "proxy/snell_sudoku_source.h"

// Views into `section`'s options: valid while the section lives unchanged.
SnellFields section_snell_fields(const section_record *section);
SudokuSectionSource section_sudoku_source(const section_record *section);
