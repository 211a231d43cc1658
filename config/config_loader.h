// Loading of the UCI package kestrelix into the configuration record.
#pragma once

#include <memory>

struct config_record;

void config_free(config_record *config);

struct config_record_deleter {
  void operator()(config_record *config) const { config_free(config); }
};
using config_record_ptr = std::unique_ptr<config_record, config_record_deleter>;

// A new record, or null when the configuration cannot be loaded.
config_record_ptr config_load_from_uci();
