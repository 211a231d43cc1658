// The text of a configuration option: none (std::nullopt) where the option
// gave nothing, otherwise the stored value.
#pragma once

#include <optional>
#include <string>

// An owned text that may be absent.
using config_text = std::optional<std::string>;
