// The base of the token and switch clients: a list of prepared requests run once on a
// thread of its own through libcurl, each result reported to two virtual operations.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/http/CurlAsync.h"
#include "core/http/CurlRequest.h"
#include "core/util/RefenceWrap.h"

namespace wirelane {

struct HttpTaskInfo {
  std::string body;
  std::string url;
  std::map<std::string, std::string> headers;
  int32_t requestType = 0;

  // A header given as one line is split at its first ':'; the value keeps its leading blank.
  void AddHeaderLine(const std::string& line);
};

// One POST of a task through a CCURLPost: 30 s to connect, 30 s in all, the process's
// proxy settings.
class CRequestCURL {
 public:
  explicit CRequestCURL(CCURLPost* post) : m_post(post) {}
  // The HTTP status, the libcurl code of a failed transfer, or -1 for a null body.
  int32_t Post(const char* body);
  int32_t result() const { return m_result; }
  double totalTime() const { return m_totalTime; }

 private:
  CCURLPost* m_post;
  int32_t m_result = 0;
  double m_totalTime = 0;
};

class CHttpManager : public CRefenceWrap<IRefenceInterface> {
 public:
  CHttpManager() = default;

  // The last release abandons a request in progress and returns once the request thread
  // has ended; made from inside a report on that thread, the thread disposes of the object
  // as it ends.
  int32_t Release() override;
  // Ends the exchange early: the request in progress is abandoned and no further one starts;
  // the request thread then ends as after a failure.
  void Abandon();
  // Starts the request thread once; false when it exists already or there is no task.
  virtual bool Query();
  // Runs the requests once on the calling thread, for a caller that would only wait for the
  // request thread; false when they ran already or there is no task.
  bool QueryHere();
  virtual int32_t OnRequestSuccess(const HttpTaskInfo* task, const char* reply);
  virtual int32_t OnRequestFailed(const HttpTaskInfo* task, const char* reply, int32_t code);

  bool done() const { return m_done.load(); }
  // Waits until done(), for the request thread (core/util/TurnWait.h).
  void WaitDone();
  // The request thread while it runs.
  std::thread::id Thread() { return m_worker.Thread(); }
  bool succeeded() const { return m_succeeded.load(); }
  bool requesting() const { return m_requesting.load(); }
  int32_t result() const { return m_result.load(); }
  void AddTask(HttpTaskInfo task) { m_tasks.push_back(std::move(task)); }
  const std::vector<HttpTaskInfo>& tasks() const { return m_tasks; }

 protected:
  bool RequestUsingCURL(const HttpTaskInfo* task);

  std::atomic<int32_t> m_result{0};

 private:
  bool Start();
  void RequestProc();

  std::atomic<bool> m_done{false};
  std::atomic<bool> m_succeeded{false};
  std::atomic<bool> m_requesting{false};
  bool m_started = false;
  std::vector<HttpTaskInfo> m_tasks;
  // The request in progress, which the last release abandons; under m_postLock.
  std::mutex m_postLock;
  CCURLPost* m_post = nullptr;
  bool m_abandoned = false;
  COwnedWorker m_worker;
};

// A JSON text with the values of its secrets (passwords, tokens, the client secret)
// replaced by "***", for log lines.
std::string MaskJsonSecrets(const char* text);

}  // namespace wirelane
