/*
 * Gathers time-stamped log-in lines in one string under a lock, which Text hands out as a copy.
 */
#include "core/http/TempLog.h"

#include "basewell/basewell.h"
#include "core/util/NetworkUtil.h"
#include "heapwell/heapwell.h"
#include "win32/clock.h"
#include "win32/textconv.h"

namespace wirelane {

void CTempLog::AppendLoginLog(const char16_t* text) {
  if (!text || !*text) return;
  WCHAR stamp[128] = {};
  // Without a stamp the entry's first line is just the line break.
  if (!NWO_FormatLogStamp(qv::UnixTimeSeconds() + PALA_GetTimeZone(), stamp)) stamp[0] = 0;
  // Taken only after the stamp is made; it keeps the four pieces of an entry together.
  std::lock_guard<std::mutex> lock(m_lock);
  m_text += qv::WideView(stamp);
  m_text += u"\r\n";
  m_text += text;
  m_text += u"\r\n";
}

void CTempLog::AppendLoginLogA(const char* text) {
  if (!text || !*text) return;
  WCHAR* wide = PALA_MB2WCEx(text);
  if (!wide) return;
  AppendLoginLog(wide);
  PALA_FreeMemory(wide);
}

void CTempLog::Clear() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_text.clear();
}

std::u16string CTempLog::Text() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_text;
}

}  // namespace wirelane
