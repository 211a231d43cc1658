// Optional build features of sing-box that the fact sheet does not describe
// (mieru, Snell, Sudoku outbounds, xhttp and mKCP transports, Hysteria2 realm
// and disable_chrome_parrot, VLESS encryption): each exists only when its build tag is listed
// in KX_SINGBOX_TAGS, with the keys the product writes for it.
#pragma once

#include <vector>

struct feature_field {
  const char *name;
  const char *kind;  // "str", "bool", "int", "u16", "strs", "obj"
  const char *sub;   // the object kind of an "obj"
};

struct feature_type {
  const char *family;  // "outbound" or "transport"
  const char *type;
  const char *tag;      // the build tag that adds it
  bool extends;         // adds fields to an existing type
  bool dial;            // takes the dial fields
  bool open;            // fields left to a sub-system: accepted as they come
  std::vector<feature_field> fields;
};

struct feature_kind {
  const char *name;
  std::vector<feature_field> fields;
};

const std::vector<feature_type> &build_feature_types();
const std::vector<feature_kind> &build_feature_kinds();
