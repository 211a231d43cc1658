// Stand-in for OpenWrt's `jsonfilter`, the subset the daemon uses: member and
// index paths such as "@.board_name" or "@.release.version" or "@.list[0]".
//
//   jsonfilter [-i FILE | -s TEXT] -e PATH [-e PATH ...]
//
// The JSON comes from FILE, TEXT or standard input. Each match is printed on
// its own line: strings as they are, other values as compact JSON. Exit 0
// when any path matched, 1 when none did; input that is not JSON prints
// "Failed to parse input data" and exits 125; a path outside the subset
// prints "Syntax error" and exits 1.
#include <json-c/json.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

struct step {
  bool is_index;
  std::string key;
  size_t index;
};

// "@" followed by ".name" and "[N]" steps.
std::optional<std::vector<step>> parse_path(const std::string &path) {
  if (path.empty() || path[0] != '@') return std::nullopt;
  std::vector<step> steps;
  size_t i = 1;
  while (i < path.size()) {
    if (path[i] == '.') {
      size_t end = i + 1;
      while (end < path.size() && path[end] != '.' && path[end] != '[') end++;
      if (end == i + 1) return std::nullopt;
      steps.push_back({false, path.substr(i + 1, end - i - 1), 0});
      i = end;
    } else if (path[i] == '[') {
      size_t close = path.find(']', i);
      if (close == std::string::npos || close == i + 1) return std::nullopt;
      std::string digits = path.substr(i + 1, close - i - 1);
      if (digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
      steps.push_back({true, "", std::stoul(digits)});
      i = close + 1;
    } else {
      return std::nullopt;
    }
  }
  return steps;
}

json_object *walk(json_object *root, const std::vector<step> &steps) {
  json_object *cur = root;
  for (const step &s : steps) {
    if (!cur) return nullptr;
    if (s.is_index) {
      if (!json_object_is_type(cur, json_type_array) || s.index >= json_object_array_length(cur)) return nullptr;
      cur = json_object_array_get_idx(cur, s.index);
    } else {
      json_object *next = nullptr;
      if (!json_object_is_type(cur, json_type_object) || !json_object_object_get_ex(cur, s.key.c_str(), &next))
        return nullptr;
      cur = next;
    }
  }
  return cur;
}

} // namespace

int main(int argc, char **argv) {
  std::optional<std::string> file, text;
  std::vector<std::string> paths;
  int opt;
  while ((opt = getopt(argc, argv, "i:s:e:")) != -1) {
    switch (opt) {
    case 'i':
      file = optarg;
      break;
    case 's':
      text = optarg;
      break;
    case 'e':
      paths.push_back(optarg);
      break;
    default:
      fprintf(stderr, "Usage: %s [-i file | -s string] -e pattern ...\n", argv[0]);
      return 1;
    }
  }
  if (paths.empty()) {
    fprintf(stderr, "Usage: %s [-i file | -s string] -e pattern ...\n", argv[0]);
    return 1;
  }

  std::string input;
  if (text) {
    input = *text;
  } else if (file) {
    std::ifstream in(*file);
    if (!in) {
      fprintf(stderr, "Failed to open %s\n", file->c_str());
      return 1;
    }
    input.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else {
    input.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }

  json_tokener *tok = json_tokener_new();
  json_object *root = json_tokener_parse_ex(tok, input.c_str(), static_cast<int>(input.size()));
  const bool parsed = json_tokener_get_error(tok) == json_tokener_success;
  json_tokener_free(tok);
  if (!parsed || !root) {
    if (root) json_object_put(root);
    fprintf(stderr, "Failed to parse input data\n");
    return 125;
  }

  int status = 1;
  for (const std::string &path : paths) {
    auto steps = parse_path(path);
    if (!steps) {
      fprintf(stderr, "Syntax error\n");
      json_object_put(root);
      return 1;
    }
    json_object *match = walk(root, *steps);
    if (!match) continue;
    status = 0;
    if (json_object_is_type(match, json_type_string))
      printf("%s\n", json_object_get_string(match));
    else
      printf("%s\n", json_object_to_json_string_ext(match, JSON_C_TO_STRING_PLAIN));
  }
  json_object_put(root);
  return status;
}
