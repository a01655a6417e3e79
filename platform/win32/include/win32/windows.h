// The Windows stand-in's common headers in one include, so that code reads as on Windows; the
// others (win32/joiner.h, win32/registry.h and more) are included apart.
#pragma once

#include "win32/clock.h"
#include "win32/error.h"
#include "win32/file.h"
#include "win32/ini.h"
#include "win32/kernel.h"
#include "win32/module.h"
#include "win32/sync.h"
#include "win32/textconv.h"
#include "win32/thread.h"
#include "win32/wintypes.h"
