// The user-interface helper library, loaded by its Windows name ("Panecraft.dll"): the id
// source of web requests, the language suffix of management-site queries and GUID texts.
#pragma once

#include "win32/wintypes.h"

extern "C" {
// A new id, unique within the process: 1, 2, 3, ...
LONG UIUTILA_GetNewID();
// The language suffix the management site's queries end with ("&lang=en_US" unless a test
// sets another); 0, or 1 when the buffer is too small.
INT UIUTILA_GetMgtUrlLang(WCHAR* buffer, INT chars);
// A new GUID text (36 characters); 0, or 1 when the buffer is too small.
INT UIUTILA_CreateStringGUID(WCHAR* buffer, INT chars);
}

#include <string>
namespace panecraft {
void SetMgtUrlLang(const std::u16string& suffix);
}
