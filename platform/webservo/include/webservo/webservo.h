// The web-service request library: one service object per HTTP exchange (set the address,
// proxy, timeout, headers and body, execute, read the answer, free), and the reference-counted
// output record that web requests hand to their callers. Exchanges run over libcurl and verify
// the server's certificate and host name as the process's TLS policy says.
#pragma once

#include <string>
#include <vector>

#include "win32/wintypes.h"

enum REQUEST_TYPE {
  REQUEST_GET = 0,
  REQUEST_POST = 1,
  // A POST whose named values go as a multipart form (file values included); long time-outs.
  REQUEST_UPLOAD = 2,
};

// Scheme codes of Execute for an address given with SetServer.
constexpr int WEBSERVO_SCHEME_HTTP = 1;
constexpr int WEBSERVO_SCHEME_HTTPS = 2;

class CKTWebservo {
 public:
  static CKTWebservo* NewInstance(REQUEST_TYPE type);
  static void FreeInstance(CKTWebservo* instance);

  // Nonzero for an object made for POST.
  virtual int GetRequestMethod() = 0;
  // The address as host, port (0: the scheme's default) and object path; the scheme comes
  // with Execute.
  virtual void SetServer(const char* host, int port, const char* path) = 0;
  // A full URL; it takes precedence over SetServer.
  virtual void SetURL(const char* url) = 0;
  // An HTTP proxy; an empty host means none.
  virtual void SetProxy(const char* host, int port, const char* user, const char* password) = 0;
  virtual void SetTimeout(int milliseconds) = 0;
  // One header line ("Name: value" or "Name:value"); an empty text adds nothing.
  virtual void AddHeader(const char* line) = 0;
  virtual void ClearHeaders() = 0;
  // The request body (POST only); a negative length takes the text up to its NUL. The bytes
  // are copied.
  virtual void SetBody(const char* data, int length, int copy) = 0;
  // Runs the exchange: 0 when the server answered with a 2xx status; otherwise nonzero (an
  // answer with another status can still be read).
  virtual int Execute(int mode, int scheme, int reserved) = 0;
  // The answer body in a new buffer (NUL-terminated, freed with FreeAnswer); its length, 0 when
  // there is none.
  virtual int ReadAnswer(char** body) = 0;
  virtual void FreeAnswer(char* body) = 0;
  // 0 after a 2xx answer, 2 after an answer with another status, 3 when no answer came.
  virtual int GetErrorLevel() = 0;
  // A new text describing the last failure ("" when none), freed with FreeErrorText.
  virtual char* GetErrorText() = 0;
  virtual void FreeErrorText(char* text) = 0;
  // The HTTP status of the last answer, 0 when none came.
  virtual int GetStatusCode() = 0;
  // The header lines added so far, in order; a caller may rewrite a line in place.
  virtual std::vector<std::string>& HeaderList() = 0;
  // The kind the object was made with (REQUEST_TYPE).
  virtual int GetKind() = 0;
  // Named values sent with the request, in the order added: a GET appends them to the query, a
  // POST sends them as a form body (unless a body was set), an upload as multipart parts. Text
  // values are sent as given (callers encode them); a file value sends the file's bytes under
  // the given file name.
  virtual void AddTextValue(const char* name, const char* value) = 0;
  virtual void AddIntValue(const char* name, long long value) = 0;
  virtual void AddFileValue(const char* name, const char* fileName, const WCHAR* path) = 0;
  // How long the connect may take (TLS included), and how long no byte of the request's body
  // may go out and none of the answer's body come in before Execute fails (28, "no bytes
  // moved for N ms"); 0 (the default): only the time-out bounds them.
  virtual void SetConnectTimeout(int milliseconds) = 0;
  virtual void SetStallTimeout(int milliseconds) = 0;
  // Ends the exchange that Execute runs on another thread within about a second, and makes
  // every later Execute of the object fail at once. Any thread may call it.
  virtual void Cancel() = 0;

 protected:
  virtual ~CKTWebservo() = default;
};

// The head shared by the output record and every result or payload record of web requests.
struct HTTPS_RecordHead;
typedef void (*HTTPS_HoldFunction)(void* record);
typedef int (*HTTPS_ReleaseFunction)(void* record);
struct HTTPS_RecordHead {
  LONG refCount;
  HTTPS_HoldFunction hold;
  HTTPS_ReleaseFunction release;
  void* reserved;
};

// The output of one web request. Releasing the last reference releases the user data and the
// result record (through their own release functions) and frees the error text.
struct HTTPS_Output {
  HTTPS_RecordHead head;
  int requestType;
  int status;
  char* errorText;  // owned copy, set with HTTPS_Output_SetErrorText
  int requestId;
  HTTPS_RecordHead* userData;  // held payload record or null
  HTTPS_RecordHead* result;    // result record (one reference) or null
  // Releases a result record of another record family (one without the shared head, such as
  // the messaging library's records); null: the result's own release function.
  HTTPS_ReleaseFunction resultRelease;
};

extern "C" {
// A new output record with one reference, null when memory is exhausted.
HTTPS_Output* HTTPS_Output_New();
void HTTPS_Output_SetErrorText(HTTPS_Output* output, const char* text);
}
