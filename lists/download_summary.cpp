// List downloads are not part of this build yet: no summary.
#include "lists/download_summary.h"

#include "core/unavailable.h"

std::string lists_download_route_summary() {
  feature_unavailable("lists_loader", "the list download summaries");
  return {};
}

std::string lists_download_fallback_summary() {
  feature_unavailable("lists_loader", "the list download summaries");
  return {};
}

std::string lists_failure_mode_summary() {
  feature_unavailable("lists_loader", "the list download summaries");
  return {};
}
