// One log line of the network core: module "Wirelane", trace flag "nontrace", level 0,
// with the function text the line is filed under.
#pragma once

#include "journo/journo.h"

#define NET_LOG_AS(function, category, ...) \
  LOGA_logA("Wirelane", __FILE__, __LINE__, function, "nontrace", category, 0, __VA_ARGS__)
#define NET_LOG(category, ...) NET_LOG_AS(__func__, category, __VA_ARGS__)
