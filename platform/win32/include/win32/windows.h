// Everything of the Windows stand-in in one include, so that code reads as on Windows.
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
