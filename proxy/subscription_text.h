// Text helpers of the subscription pipeline: case folding of provider notice
// words, where Cyrillic letters fold like ASCII ones.
#pragma once

#include <string>
#include <string_view>

// ASCII A-Z and Cyrillic А-Я, Ё lowered; every other byte as it is.
std::string subscription_text_fold(std::string_view text);
