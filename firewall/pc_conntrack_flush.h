// Parental-control conntrack flush: drops the tracked connections of the
// devices of every parental-control section whose window starts now.
#pragma once

struct config_record;

// hhmm is the local time as "%H:%M"; weekday 0..6 with 0 = Sunday.
// 0, or negative on failure.
int pc_ct_flush_run(const config_record *config, const char *hhmm, int weekday);
