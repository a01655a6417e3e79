// The exports of the phonetic (pinyin) name search. The client calls PD_Init once, then
// PD_Search for every name it tests against what the user typed, and PD_Release at the
// end, all from one thread.
#pragma once

#include "win32/wintypes.h"

#ifndef PHONETIC_API
#define PHONETIC_API
#endif

extern "C" {
// Builds the index and loads multipy_unicode.dat from the application folder; nothing when
// an index exists.
PHONETIC_API void WINAPI PD_Init();
// 1 when the query (pinyin syllables, initials, a mixture, letters, digits or the
// characters themselves) matches the name, else 0. Null counts as empty; an empty query
// matches every name. Without an index nothing matches.
PHONETIC_API INT WINAPI PD_Search(LPCWSTR name, LPCWSTR query);
// Frees everything PD_Init built; nothing when there is no index.
PHONETIC_API void WINAPI PD_Release();
}
