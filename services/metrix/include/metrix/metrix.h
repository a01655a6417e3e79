// Metrix: usage-statistics records, request counters, the statistics uploader and the scope
// timer of exported functions. Texts are narrow in the ANSI code page (UTF-8 here).
#pragma once

#include <cstdint>

#include "storewell/storewell.h"
#include "win32/wintypes.h"

#ifndef METRIX_API
#define METRIX_API QV_EXPORT
#endif

extern "C" {
METRIX_API int WINAPI METRIXA_Start(const char* url);
METRIX_API int WINAPI METRIXA_Stop();
METRIX_API int WINAPI METRIXA_SetSysID(const char* text);
METRIX_API int WINAPI METRIXA_SetSessionID(const char* text);
METRIX_API int WINAPI METRIXA_SetUID(const char* text);
METRIX_API int WINAPI METRIXA_SetCID(const char* text);
METRIX_API int WINAPI METRIXA_SetClientVersion(const char* text);
METRIX_API int WINAPI METRIXA_SetClientLang(const char* text);
METRIX_API int WINAPI METRIXA_SetClientFont(const char* text);
METRIX_API int WINAPI METRIXA_SetNewUID(const char* text);
// The record exports answer -1 whether or not the record was stored.
METRIX_API int WINAPI METRIXA_SysInfo();
METRIX_API int WINAPI METRIXA_ErrorLog(const char* error_type, int level, const char* module_name,
                                       const char* file_name, const char* method_name, int file_line,
                                       const char* scene_id, const char* error_info);
METRIX_API int WINAPI METRIXA_UpdateLog(const char* from_version, const char* up_version, const char* up_src,
                                        const char* up_type);
METRIX_API int WINAPI METRIXA_CheckLog(const char* location, const char* function, const char* content);
METRIX_API int WINAPI METRIXA_RunLog(const char* type, const char* content);
METRIX_API int WINAPI METRIXA_InterfaceLog(const char* type, const char* id, const char* time);
METRIX_API int WINAPI METRIXA_UserFeedbackLog(const char* type, const char* subject, const char* content);
METRIX_API int WINAPI METRIXA_RunLogEx(const char* json);
METRIX_API int WINAPI METRIXA_RunLogRqCount(int type, const char* name);
METRIX_API int WINAPI METRIXA_IQResponseTimeout(int connect_type, int ntype, const char* type, int errorcode,
                                                int time);
METRIX_API int WINAPI METRIXA_ConnectTypeInfo(int set_connect_type, int connect_type);
METRIX_API int WINAPI METRIXA_KeldaError(const char* type, const char* times, const char* requestId,
                                         const char* detail);
METRIX_API int WINAPI METRIXA_RunlogWithFileTrans(void* unused);
// The free function of the arrays Metrix hands to the store.
METRIX_API void WINAPI METRIXA_FreeInsetanceArray(CIPtrArrayBase* array);
}

// Times the scope it lives in: built at the start of the work, it reports the work on
// destruction when it took longer than the threshold of its type ([METRIX] server_request_time
// for "server_request", interface_time for every other type, in eimtest.ini).
class METRIX_API CFunTimeCollection {
 public:
  CFunTimeCollection(const char* file, int line, const char* method, const char* type, const char* id);
  ~CFunTimeCollection();
  CFunTimeCollection& operator=(const CFunTimeCollection& other);

 protected:
  void StrCopy(char* dst, int size, const char* src) const;
  DWORD GetConfigMetrixTime(const WCHAR* key) const;
  DWORD GetWebRequestTime() const;
  DWORD GetInterfaceTime() const;
  void WriteLog(const char* id);

 private:
  char m_type[260];
  char m_id[260];
  DWORD m_ticks;  // tick at construction; the elapsed milliseconds after destruction
  char m_file[260];
  char m_method[260];
  int m_line;
};
