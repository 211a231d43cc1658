// Whole-file reads and writes with the engine's (Go's) error texts:
// "open x.json: no such file or directory"; the path "stdin" reads stdin.
#pragma once

#include <string>

std::string file_read(const std::string &path, std::string &out);
std::string file_write(const std::string &path, const std::string &data);
