// Log lines of the network core filed under a function text of their own (the lines
// filed under the calling function use WL_LOG).
#pragma once

#include "core/util/WirelaneLog.h"

#define NET_LOG_AS(function, category, ...) \
  LOGA_logA("Wirelane", __FILE__, __LINE__, function, "nontrace", category, 0, __VA_ARGS__)
