// The statistics uploader: one thread that, every upload interval, posts the stored records one
// packet at a time to the statistics service and removes each record the service confirms.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "storewell/storewell.h"
#include "webservo/webservo.h"
#include "win32/wintypes.h"

namespace metrix {

// A thin thread wrapper: Run calls the callback with the user value.
class CUtilThread {
 public:
  typedef unsigned (*Callback)(void* user);
  CUtilThread() = default;
  CUtilThread(const CUtilThread&) = delete;
  CUtilThread& operator=(const CUtilThread&) = delete;
  virtual ~CUtilThread();
  virtual unsigned Run();

  // Starts a new thread (closing an ended previous one); false when it cannot be made.
  bool Start(Callback callback, void* user);
  bool HasThread() const { return m_thread != nullptr; }
  // Waits up to `milliseconds` for the thread to end. True when it ended (the handle is then
  // closed); false when it still runs, and it is left to finish on its own.
  bool Stop(DWORD milliseconds);

 private:
  static unsigned __stdcall Entry(void* self);

  HANDLE m_thread = nullptr;
  Callback m_callback = nullptr;
  void* m_user = nullptr;
  unsigned m_threadId = 0;
};

// Reads the store's records and turns them into packets.
class CStreamDatasourceInterface {
 public:
  virtual ~CStreamDatasourceInterface() = default;
};

class CHadoopDatasourceInterface : public CStreamDatasourceInterface {
 public:
  ~CHadoopDatasourceInterface() override;
  // The packet of the first readable record in a new buffer (free with delete[]); its length,
  // 0 when there is nothing to send.
  virtual int ReadPacket(char** packet, int* length);
  // Drops the records read last, removing them from the store first when asked.
  virtual void EndPacket(bool remove);

 private:
  CIPtrArray<IDBMetrix_CacheInfo>* m_array = nullptr;
};

// Builds the packet of one record: big-endian topic length, the topic text, big-endian length
// of the gzip stream and the stream. 0 when the content is empty or compression fails.
int PacketBuffer(const std::string& type, const std::string& content, char** packet);

// Whether a service answer confirms the upload: its member "isSuccessed", read as text,
// contains a Y or a y.
bool IsConfirmed(const char* answer, int length);

class CHadoopHttpSender {
 public:
  CHadoopHttpSender();
  ~CHadoopHttpSender();

  // Clears the stop flag and starts the upload thread (once).
  void Prepare();
  void SetUrl(const char* url);
  // Sets the stop flag and cuts the send under way; returns at once.
  void RequestStop();
  // RequestStop, then waits for the thread and frees what it used. False when the thread
  // did not end in time: it is left running and the sender must stay.
  bool Stop();

 private:
  static unsigned UploadLoop(void* self);
  void HttpRangedSend();
  int HttpSendEx(const char* packet, int length);
  std::string Url();

  std::atomic<bool> m_stop{false};
  HANDLE m_wake = nullptr;  // set with the stop flag, so waits end at once
  std::mutex m_serviceLock;  // guards the service pointer against a stop's cut
  CKTWebservo* m_service = nullptr;
  std::mutex m_stopLock;  // one stop at a time waits for the thread
  std::mutex m_urlLock;
  char m_url[1024] = {};
  char m_path[2085] = {};
  DWORD m_last = 0;
  std::unique_ptr<CHadoopDatasourceInterface> m_datasource;
  CUtilThread m_thread;
};

}  // namespace metrix
