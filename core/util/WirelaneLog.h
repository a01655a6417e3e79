// One log line of the messaging library: module "Wirelane", the caller's source position,
// trace flag "nontrace", level 0.
#pragma once

#include "journo/journo.h"

#define WL_LOG(category, ...) \
  LOGA_logA("Wirelane", __FILE__, __LINE__, __func__, "nontrace", category, 0, __VA_ARGS__)
