// A debug JSON dump of a configuration record with its sections, every field
// by its name, for comparison with golden files.
#pragma once

#include <json-c/json.h>

#include <string>
#include <vector>

#include "config/apply_build.h"
#include "config/config_record.h"
#include "platform/json_ptr.h"

namespace config_test {

json_ptr section_dump(const section_record &s, const section_build &b);
json_ptr config_dump(const config_record &c);

}  // namespace config_test
