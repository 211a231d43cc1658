// The statuses of the HTTP client and of its transport selection.
#pragma once

constexpr int HTTP_STATUS_OK = 0;
constexpr int HTTP_STATUS_FAILED = -1;
constexpr int HTTP_STATUS_BAD_ARGS = -3;
constexpr int HTTP_STATUS_TRANSFER_FAILED = -4;
constexpr int HTTP_STATUS_DNS_UNAVAILABLE = -5;
