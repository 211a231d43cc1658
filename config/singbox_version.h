// The process-wide flag of the installed sing-box version, which decides
// which newer keys the configuration and its generators may write. The
// component versions cache sets it; the configuration loader copies it into
// the record.
#pragma once

// The installed sing-box is version 1.14 or newer (read atomically).
bool sing_box_version_is_1_14();
// Sets the flag from a version text: on when it reads X.Y (after white space
// and one "v" or "V") with X > 1, or X = 1 and Y >= 14; off for anything else
// and for none.
void sing_box_version_update(const char *version);
// The parse behind sing_box_version_update.
bool sing_box_version_text_is_1_14(const char *version);

// Whether the installed sing-box decodes tls_spoof/tls_spoof_method in route
// actions (an upstream build does not; some builds with extra tags do). The
// engine's capability probe answers it through the hook the daemon installs;
// without a hook the answer is "no", so nothing is written blind.
using sing_box_tls_spoof_probe_fn = bool (*)();
void sing_box_install_tls_spoof_probe(sing_box_tls_spoof_probe_fn probe);
bool sing_box_accepts_tls_spoof();
