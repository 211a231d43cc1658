// The applied-settings case of the section_status group, callable on its own.
#pragma once

// 0 when every published setting holds, -1 otherwise.
int selftest_section_status_body();
