#include "firewall/dnsmasq_managed_files.h"

#include <cstring>

int dnsmasq_conf_is_managed(const char *name) {
  if (!name) return 0;
  size_t len = strlen(name);
  if (len <= 5 || strcmp(name + len - 5, ".conf") != 0) return 0;
  return strncmp(name, "kestrelix-", 10) == 0 || strncmp(name, "pc-", 3) == 0 || strcmp(name, "kestrelix_global_exclude.conf") == 0;
}
