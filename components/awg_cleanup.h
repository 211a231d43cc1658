// Managed AmneziaWG interfaces: clean-up after an interface disappeared.
#pragma once

// Removes managed state of AmneziaWG interfaces that no longer exist; 0 on
// success, non-zero on failure.
int awg_cleanup_deleted_interfaces();
