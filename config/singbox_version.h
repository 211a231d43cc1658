// The process-wide flag of the installed sing-box version, which decides
// which newer keys the configuration and its generators may write. The
// version check of the managed components sets it; the configuration loader
// copies it into the record.
#pragma once

// The installed sing-box is version 1.14 or newer (read atomically).
bool sing_box_version_is_1_14();
