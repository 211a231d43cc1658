// Reports work that belongs to a part of the system this build does not have
// yet: logged once per feature at ERR and said once on standard error, so a
// command that reaches it fails visibly instead of succeeding silently.
#pragma once

void feature_unavailable(const char *module, const char *feature);
// True once any feature_unavailable() was reached in this process.
bool feature_unavailable_reached();
