// The DPI checker (see dpi_checker.h): not part of this build yet; every
// probe reports that it could not be made.
#include "components/dpi_checker.h"

#include "core/unavailable.h"

int dpi_checker_probe_url(const char *, int) {
  feature_unavailable("dpi_checker", "the DPI checker");
  return -1;
}

void dpi_checker_run() { feature_unavailable("dpi_checker", "the DPI checker"); }
