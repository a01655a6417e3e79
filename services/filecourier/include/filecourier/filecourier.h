// Filecourier: uploads one local file to, or downloads one file from, an HTTP file server, over
// libcurl or WinInet, with retries and resume. The caller makes one instance per transfer run,
// sets proxy and callbacks, calls Upload or Download once (both block on the calling thread,
// which also runs every callback), reads the outcome and frees the instance.
#pragma once

#include <cstdint>

#include "win32/wintypes.h"

#ifndef FILECOURIER_API
#define FILECOURIER_API QV_EXPORT
#endif

// Which transport each try uses.
enum HTTP_TRANS_METHOD {
  HTTP_TRANS_WININET = 0,     // one try
  HTTP_TRANS_CURL = 1,        // one try
  HTTP_TRANS_ALTERNATE = -1,  // two tries: libcurl first, then WinInet
  HTTP_TRANS_RANDOM = -2,     // one try, picked at random
};

// Events of the notify callback.
enum FilecourierEvent {
  FILECOURIER_EVENT_COMPLETE = 2,
  FILECOURIER_EVENT_FAILED = 3,
  FILECOURIER_EVENT_EMPTY = 4,  // finished, and the expected size was zero or less
};

// Failure codes of a try (GetLastErrorCode).
enum FilecourierError {
  FILECOURIER_ERROR_CONNECT = 1,
  FILECOURIER_ERROR_REQUEST = 2,
  FILECOURIER_ERROR_LOCAL_FILE = 3,
  FILECOURIER_ERROR_FILE_POSITION = 5,
  FILECOURIER_ERROR_REFUSED = 7,  // HTTP 401 or 404, or server code 1000
  FILECOURIER_ERROR_SERVER_1011 = 8,
  FILECOURIER_ERROR_SERVER_1012 = 9,
  FILECOURIER_ERROR_UNSPECIFIED = 0x7fffffff,
};

// True asks the transfer to stop. It is asked while a transfer waits on the network too, so
// that a cancel ends even a stalled transfer: about once a second on the calling thread with
// libcurl, and every 100 ms from a watch thread of the instance with WinInet. It must
// therefore be safe to call from any thread (reading an atomic flag, say).
typedef bool (*FilecourierCancelCallback)(void* user);
typedef void (*FilecourierNotifyCallback)(int event, void* user);
// The absolute position of the file (bytes on the other side, or in the local file, counting
// the resume offset) in two 32-bit halves. The answer is not used.
typedef int (*FilecourierProgressCallback)(uint32_t positionLow, uint32_t positionHigh, void* context);

class FILECOURIER_API CFilecourier {
 public:
  // Null when memory is short. Methods other than the four above are taken as libcurl.
  static CFilecourier* NewInstance(HTTP_TRANS_METHOD method);
  // Null is ignored.
  static void FreeInstance(CFilecourier* instance);

  CFilecourier();
  CFilecourier(const CFilecourier& other);
  CFilecourier& operator=(const CFilecourier& other);
  virtual ~CFilecourier();

  // An HTTP proxy, used only when the host is not empty. 0.
  virtual int SetProxy(const char* host, uint16_t port, const char* user, const char* password) = 0;
  // The body of a download with request method 1; flag 1 sends it as JSON.
  virtual void SetPostString(const char* text, int flag) = 0;
  // Downloads: 0 GET, 1 POST with the post text, 2 POST without body and a range line (default).
  virtual void SetRequestMethod(int method) = 0;
  // Paths are UTF-8 native paths; URLs are complete and sent unchanged. 0 success, -1 failure.
  virtual int Upload(const char* path, int64_t size, const char* uploadUrl, const char* queryUrl) = 0;
  // The second URL is not used.
  virtual int Download(const char* path, int64_t size, int64_t offset, const char* url, const char* secondUrl) = 0;
  virtual int SetCancelCallback(FilecourierCancelCallback callback, void* user) = 0;
  virtual int SetNotifyCallback(FilecourierNotifyCallback callback, void* user) = 0;
  virtual int AddProgressCallback(FilecourierProgressCallback callback, void* context) = 0;
  // Tries made by this instance.
  virtual int GetTryCount() = 0;
  // Bytes per second of the last successful try; 0 otherwise.
  virtual float GetSpeed() = 0;
  // The outcome as compact JSON, freed with FreeString.
  virtual char* GetStatusInfoAsJson(bool withErrors) = 0;
  virtual void FreeString(char* text) = 0;
  // The code of the last failed try; FILECOURIER_ERROR_UNSPECIFIED when no try failed.
  virtual int GetLastErrorCode() = 0;
};
