// The logger's muted-module table as the settings give it: a module is muted
// by kestrelix.settings.log_<module> = "0". Kept apart from the logger so the
// logger itself reads no configuration.
#pragma once

// Rebuild the muted-module table from the settings; a package that cannot be
// loaded leaves the table as it was.
void logger_load_module_filters();
