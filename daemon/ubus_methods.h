// The method table of the bus object `kestrelix`.
#pragma once

struct ubus_method;

// The table (its storage lives for the process) and its size.
const ubus_method *daemon_ubus_methods(int *count);
