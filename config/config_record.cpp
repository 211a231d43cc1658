// Release of configuration records (see config_record.h).
#include "config/config_record.h"

void config_free(config_record *config) { delete config; }
