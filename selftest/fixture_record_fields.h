// Fixture proxy records described as data: a list of (field, value) texts
// applied to a zero-filled record through one table of setters, so that a
// case table names a record's fields instead of carrying code per case.
// Values go in as given, with no parser's cleaning; a "*_state" field sets
// an option's state explicitly (the fixture finaliser derives the others).
#pragma once

#include <initializer_list>
#include <string>

#include "proxy/proxy_config.h"

struct fixture_field {
  const char *name;
  const char *value;
};
// Written as a braced list in place; in a case table's row the list lives as
// long as the table, as constant data the program does not build at start.
using fixture_fields = std::initializer_list<fixture_field>;

// A zero record with the fields set, or none with the reason in *error for a
// field the table does not know or a value that does not fit it.
ProxyConfigPtr selftests_fixture_record(const fixture_fields &fields, std::string *error);
