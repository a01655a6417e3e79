// A tiny library that the tests load by its Windows name, "QvProbe.dll".
#include "win32/clock.h"
#include "win32/module.h"

extern "C" QV_EXPORT int QvProbeAnswer() { return 42; }

extern "C" QV_EXPORT int QvProbeTwice(int value) { return 2 * value; }

// Uses the stand-in, so that the stand-in's names are reachable through this library's
// dependencies but are not its own exports.
extern "C" QV_EXPORT unsigned long long QvProbeTicks() { return GetTickCount64(); }

QV_ORDINAL_TABLE = {{1, "QvProbeAnswer"}, {7, "QvProbeTwice"}, {9, "NotExported"}, {0, nullptr}};
