// The command `daemon`: start-up of the long-running service and its loop
// (what it finds for other parts is kept in startup_record.h).
#pragma once

#include <cstdint>

// 0 after an orderly stop, 1 when start-up fails before the loop.
int daemon_run(int verbose);

constexpr uint32_t DAEMON_TPROXY_MARK_DEFAULT = 0x10000;
// engine.tproxy_mark: the whole text an unsigned number (decimal, 0x hex or
// 0 octal) from 1 to 4,294,967,295; anything else gives 0x10000.
uint32_t daemon_tproxy_mark_parse(const char *text);
