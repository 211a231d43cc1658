// Interface import; not part of this build yet.
#include "components/wg_import.h"

#include "core/unavailable.h"

int wg_import_interface(const std::string &, const std::string &, const std::string &, std::string *error) {
  feature_unavailable("wg_importer", "interface import");
  if (error) error->clear();
  return -1;
}
