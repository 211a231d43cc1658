// Start-up migrations: once per daemon start, the package kestrelix and the
// daemon's state files are brought up to the current layout (legacy
// auto-install markers moved into the state document, every missing option
// of settings, engine and auto_config filled with its default, the FPTN
// status secret, schema-versioned steps up to schema version 49), staged in
// UCI and committed once. Also the time-of-day parser of the settings.
#pragma once

#include <string>

constexpr int MIGRATIONS_SCHEMA_VERSION = 49;

// The whole sequence; failures are logged and retried at the next start.
void startup_migrations_run();

// "H:MM" or "HH:MM" with exactly one colon, hour < 24, minute < 60: stores
// both and returns true; otherwise leaves them unchanged.
bool time_of_day_parse(const char *text, int *hour, int *minute);
