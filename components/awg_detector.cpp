// The internet-detector instance writer is not part of this build yet:
// writing an instance fails.
#include "components/awg_detector.h"

#include "core/unavailable.h"

int awg_configure_internet_detector_instance(const char *, const char *) {
  feature_unavailable("awg_configurator", "the internet-detector instance writer");
  return -1;
}
