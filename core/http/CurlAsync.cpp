/*
 * Runs curl transfers on threads of their own: a file download, a single GET and a loop of long
 * polls. Download and GET keep their thread in a COwnedWorker: the last Release sets an abandon
 * flag that curl's progress callback reads, joins the thread and deletes the object. When that
 * release happens on the worker itself, the worker deletes the object after its work. The poll
 * loop instead holds a reference of its own and is joined with a time bound.
 */
#include "core/http/CurlAsync.h"

#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/util/LibraryThreads.h"
#include "core/util/NetLog.h"
#include "core/util/ThreadName.h"
#include "core/util/TurnWait.h"
#include "win32/joiner.h"

namespace wirelane {

bool StartWorkerThread(const char* function, std::function<void()> work) {
  if (qv::StartJoinedThread(NWO_PinnedThreadBody(std::move(work)))) return true;
  NET_LOG_AS(function, "unkown_error", "create thread failed");
  return false;
}

COwnedWorker::~COwnedWorker() {
  // Joined by the object's last release already, or left to the thread, which let go of it.
  qv::JoinOrHandOver(m_thread);
}

bool COwnedWorker::Start(const char* function, CThreadName name, std::function<void()> work,
                         std::function<void()> dispose) {
  // Held until m_thread is assigned: a worker that reaches its end at once takes the same lock, in
  // JoinForRelease or below, and so finds its own handle in place.
  std::lock_guard<std::mutex> hold(m_lock);
  try {
    // Pinned: a worker handed over may still run when the close has returned.
    m_thread = std::thread(NWO_PinnedThreadBody([this, name, work = std::move(work), dispose = std::move(dispose)] {
      NWO_NameThisThread(name);
      work();
      // Read without the lock because JoinForRelease sets it only on this very thread.
      if (!m_leftToWorker) return;
      {
        std::lock_guard<std::mutex> hold(m_lock);
        // The handle must leave the object before dispose: a thread cannot join itself, and
        // destroying a joinable std::thread terminates the process.
        qv::JoinElsewhere(std::move(m_thread));
      }
      // Nothing of the object is touched after this.
      dispose();
    }));
  } catch (const std::system_error& error) {
    NET_LOG_AS(function, "unkown_error", "create thread failed: %s", error.what());
    return false;
  }
  return true;
}

// True tells the caller to delete the object now; false means the call came from the worker, which
// disposes of the object when its work returns. The flag is set before the join so that a running
// transfer ends early.
bool COwnedWorker::JoinForRelease(std::atomic<bool>* abandon) {
  if (abandon) *abandon = true;
  std::thread thread;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_thread.joinable()) return true;
    if (m_thread.get_id() == std::this_thread::get_id()) {
      m_leftToWorker = true;
      return false;
    }
    // Taken out under the lock but joined outside it, so Thread() does not block while the worker
    // ends.
    thread = std::move(m_thread);
  }
  NetJoinEngineThread(thread);
  return true;
}

std::thread::id COwnedWorker::Thread() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_thread.get_id();
}

namespace {

// A nonzero return makes curl end the transfer with CURLE_ABORTED_BY_CALLBACK.
int AbortWhenSet(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

}  // namespace

// Curl keeps the bare pointer, so the flag must outlive the handle's transfers.
void NWO_CurlAbortOn(CURL* handle, const std::atomic<bool>* flag) {
  if (!handle || !flag) return;
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &AbortWhenSet);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(flag));
  // Without this curl does not call the progress function at all, since its default is no
  // progress.
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
}

CCURLDownload::~CCURLDownload() {
  if (m_stream) m_stream->Release();
}

// fetch_sub gives the old count, so 1 becomes 0 for the last holder. The local is returned because
// the object may be gone by then.
int32_t CCURLDownload::Release() {
  const int32_t left = m_refCount.fetch_sub(1) - 1;
  if (left == 0 && m_worker.JoinForRelease(&m_abandon)) delete this;
  return left;
}

bool CCURLDownload::Open(bool withRead, CURLCompletionCallback callback, void* context) {
  const bool opened = CCURLBase::Open(withRead, callback, context);
  NWO_CurlAbortOn(m_curl, &m_abandon);
  return opened;
}

int32_t CCURLDownload::Start(ICURLDownloadStream* stream) {
  if (m_started) {
    NET_LOG_AS("CCURLDownload::Start", "client_debug", "the thread is already running");
    return 0;
  }
  m_started = true;
  // The new reference is taken before the old one is dropped, so passing the stream already held
  // cannot free it.
  if (stream) stream->AddRef();
  if (m_stream) m_stream->Release();
  m_stream = stream;
  // Set before the thread exists; set afterwards, it could overwrite the false of a download that
  // ended quickly and leave a waiter hanging.
  m_running = true;
  if (!m_worker.Start("CCURLDownload::Start", "qv-curl-dl", [this] { DownloadProc(); }, [this] { delete this; })) {
    m_running = false;
    m_running.notify_all();
  }
  return 0;
}

const char* CCURLDownload::GetContentType() {
  if (!m_curl) return "";
  char* type = nullptr;
  CURLcode code = curl_easy_getinfo(m_curl, CURLINFO_CONTENT_TYPE, &type);
  if (code != CURLE_OK) {
    NET_LOG_AS("CCURLDownload::GetContentType", "client_debug", "Failed for CURLINFO_CONTENT_TYPE %d",
               static_cast<int>(code));
    return "";
  }
  // Null when the answer had no Content-Type, so callers test for that as well as for "". The text
  // belongs to the curl handle and is not freed here.
  return type;
}

int32_t CCURLDownload::SwitchToIP() {
  // A stop of the sink or the last release ends the look-up's wait at once.
  return SwitchToAddress(&m_switched, "CCURLDownload::SwitchToIP", "unkown_error",
                         [this] { return m_abandon.load() || (m_stream && m_stream->IsStopped()); });
}

// Sorts each piece by status and type: a JSON reply is collected in m_reply, other content goes to
// the stream. Returning 0 refuses the piece, which by curl's rule for write callbacks ends the
// transfer.
int32_t CCURLDownload::on_recv_data(const uint8_t* data, int32_t count) {
  if (!m_stream) {
    NET_LOG_AS("CCURLDownload::on_recv_data", "unkown_error", "Receive stream is null");
    return 0;
  }
  if (m_stream->IsStopped()) {
    NET_LOG_AS("CCURLDownload::on_recv_data", "client_debug", "Download stopping ...");
    return 0;
  }
  long status = 0;
  curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &status);
  const char* type = GetContentType();
  if (!AnswerIsFile(status) || !type || !*type) return 0;
  if (std::strcmp(type, "application/json;charset=UTF-8") == 0) {
    // A server's refusal is a short text; one that goes on is not kept beyond the bound.
    if (static_cast<int64_t>(m_reply.length()) + count > kMostJsonReply) return 0;
    m_reply.appendBuffer(data, static_cast<uint32_t>(count));
    std::printf("-----------------%s------------\r\n", type);
    return count;
  }
  return m_stream->OnRecvData(data, count);
}

bool CCURLDownload::AnswerIsFile(long status) {
  if (status == 200) return true;
  // A partial answer counts only if a range was asked for; a negative m_rangeStart means none was.
  if (status != 206 || m_rangeStart < 0) return false;
  // "bytes <first>-<last>/<size>": only a part that begins where the partial file ends
  // can be appended to it.
  curl_header* range = nullptr;
  if (curl_easy_header(m_curl, "Content-Range", 0, CURLH_HEADER, -1, &range) != CURLHE_OK || !range) return false;
  long long first = -1;
  // With m_rangeStart 1000, "bytes 1000-4999/5000" is accepted and "bytes 0-4999/5000" is refused.
  return std::sscanf(range->value, "bytes %lld-", &first) == 1 && first == m_rangeStart;
}

void CCURLDownload::DownloadProc() {
  curl_easy_setopt(m_curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(m_curl, CURLOPT_POSTFIELDSIZE, 0L);
  curl_easy_setopt(m_curl, CURLOPT_HEADER, 0L);
  curl_easy_setopt(m_curl, CURLOPT_CONNECTTIMEOUT, NWO_FileConnectSeconds());
  // Stays the result when the stream is missing or already stopped, so that no attempt is made.
  int32_t result = CURLE_OPERATION_TIMEDOUT;
  while (m_stream && !m_stream->IsStopped()) {
    result = curl_easy_perform(m_curl);
    if (result == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &status);
      // Curl reports success for an error status too. One with an empty body has no piece for
      // on_recv_data to refuse, so the status is judged again here and the next address gets its
      // turn.
      if (!AnswerIsFile(status)) result = CURLE_HTTP_RETURNED_ERROR;
    }
    // Called after each attempt, so a callback can see several failures before the final result.
    CallCompletion(result, m_host.c_str());
    if (result == CURLE_OK || SwitchToIP() != 0) break;
  }
  SetDebugLog(nullptr);
  // The result is in place before the owner can see the download end.
  m_result = result;
  m_running = false;
  m_running.notify_all();
}

int32_t CCURLGetAsync::Release() {
  const int32_t left = refCount.fetch_sub(1) - 1;
  if (left == 0 && m_worker.JoinForRelease(&m_abandon)) delete this;
  return left;
}

void CCURLGetAsync::Get(const char* url) {
  if (m_started) {
    NET_LOG_AS("CCURLGetAsync::Get", "client_debug", "the thread is already running");
    return;
  }
  m_started = true;
  m_url.assign(url);
  // No worker will run PostProc, so done is set here to keep WaitDone from waiting for it.
  if (!m_worker.Start("CCURLGetAsync::Get", "qv-curl-get", [this] { PostProc(); }, [this] { delete this; }))
    m_done = true;
}

void CCURLGetAsync::PostProc() {
  {
    // Lives in an inner block so that the curl handle is gone before m_done is set.
    CCURLPost post;
    post.Open(true, nullptr, nullptr);
    NWO_CurlAbortOn(post.handle(), &m_abandon);
    post.SetURL(m_url.c_str(), kCurlUserAgent);
    post.AddHeader("Content-Type: text/xml; charset=utf-8");
    if (!extraHeader.isEmpty()) post.AddHeader(extraHeader.c_str());
    // This limit is in seconds, the connect limit below in milliseconds; a value of 0 or less
    // leaves curl's default.
    if (timeout > 0 && post.handle()) curl_easy_setopt(post.handle(), CURLOPT_TIMEOUT, static_cast<long>(timeout));
    if (connectTimeoutMs > 0 && post.handle())
      curl_easy_setopt(post.handle(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeoutMs));
    m_result = post.GetRequest();
    if (m_result == 0) {
      if (post.reply().data())
        m_reply.assign(post.reply().text());
      else
        NET_LOG_AS("CCURLGetAsync::PostProc", "client_debug", "restart file send quer info failed");
    } else {
      NET_LOG_AS("CCURLGetAsync::PostProc", "client_debug", "restart file send quer info failed : code = %d",
                 m_result);
    }
  }
  // Set last: whoever sees done finds the result and the reply complete.
  m_done = true;
}

// A stop ends only the wait, not the transfer, which runs on until it finishes or the last Release
// abandons it. True therefore requires done() itself.
bool CCURLGetAsync::WaitDone(const std::atomic<bool>& stop) {
  return NetWaitUntilDone([this, &stop] { return done() || stop.load(); }, [this] { return m_worker.Thread(); }) &&
         done();
}

// DownloadProc clears m_running after storing m_result, and a Start that got no thread clears it
// too.
void CCURLDownload::WaitEnd() {
  NetWaitUntilDone([this] { return !m_running.load(); }, m_worker.Thread());
}

CCURLPostAsyncEx::CCURLPostAsyncEx(ICURLPostAsyncExDelegate* delegate) : m_delegate(delegate) {
  if (m_delegate) m_delegate->AddRef();
}

CCURLPostAsyncEx::~CCURLPostAsyncEx() {
  // The last reference may go on the loop's own thread, or with an owner that never joined.
  qv::JoinOrHandOver(m_thread);
  // PostProc leaves the post in place when its loop ends; it is freed only here, with the object.
  delete m_post.load();
  if (m_delegate) m_delegate->Release();
}

// True when no thread is left to join or it ended within the bound. False when it was left to end
// by itself, which is also the answer on the poll thread, as that cannot wait for itself.
bool CCURLPostAsyncEx::Join(std::chrono::milliseconds bound) {
  std::thread thread;
  {
    std::unique_lock<std::mutex> hold(m_threadLock);
    if (!m_thread.joinable()) return true;
    if (m_thread.get_id() == std::this_thread::get_id() ||
        !NetWaitForEngineThread(hold, m_ended, std::chrono::steady_clock::now() + bound,
                                [this] { return m_finished.load(); }, m_thread.get_id())) {
      NET_LOG_AS("CCURLPostAsyncEx::Join", "client_debug", "the poll thread did not end in time, left to end itself");
      qv::JoinElsewhere(std::move(m_thread));
      return false;
    }
    thread = std::move(m_thread);
  }
  NetJoinEngineThread(thread);
  return true;
}

void CCURLPostAsyncEx::StartPost(const char* host, uint16_t port, bool secure, const char* path) {
  if (m_started) {
    NET_LOG_AS("CCURLPostAsyncEx::StartPost", "client_debug", "the thread is already running");
    return;
  }
  m_started = true;
  // The thread's own reference, which keeps the object alive while the loop runs. PostProc drops
  // it at its end, or the handler below when no thread was created.
  AddRef();
  m_host.assign(host);
  m_port = port;
  m_secure = secure;
  m_path.assign(path);
  m_body.assign("<body/>");
  m_finished = false;
  // PostProc needs this lock to report its end, so it cannot finish before m_thread is assigned.
  std::lock_guard<std::mutex> hold(m_threadLock);
  try {
    // Pinned: a close that waited its bound for the poll leaves it to end by itself.
    m_thread = std::thread(NWO_PinnedThreadBody([this] { PostProc(); }));
  } catch (const std::system_error& error) {
    NET_LOG_AS("CCURLPostAsyncEx::StartPost", "unkown_error", "create thread failed: %s", error.what());
    m_finished = true;
    Release();
  }
}

void CCURLPostAsyncEx::PostProc() {
  NWO_NameThisThread("qv-poll");
  auto* post = new CCURLPost();
  m_post = post;
  post->Open(true, nullptr, nullptr);
  post->SetAddress(m_host.c_str(), m_port, m_secure ? 1 : 2);
  curl_easy_setopt(post->handle(), CURLOPT_CONNECTTIMEOUT, kBindingConnectSeconds);
  // The server holds a poll without a byte until it has something to deliver.
  post->SetStallLimit(0);
  post->AddHeader("Content-Type: text/xml; charset=utf-8");
  post->OpenPostRequest(m_path.c_str());
  // A stop is seen only between polls; one the server is holding must end first, which is why Join
  // has a bound.
  while (m_delegate && !m_delegate->IsStopped()) {
    m_idle = false;
    int32_t code = post->PostBufferEx(m_body.c_str(), m_body.length(), -1);
    if (code == 200 && post->reply().data()) {
      if (m_delegate->OnResult(200, post->reply().text()) != 0) break;
    } else if (code == 200) {
      NET_LOG_AS("CCURLPostAsyncEx::PostProc", "client_debug", "succeeded but noe data receive.");
      // A 200 without data goes to OnFailed with the code 200. As with OnResult, a nonzero return
      // ends the loop and 0 polls again.
      if (m_delegate->OnFailed(200) != 0) {
        NET_LOG_AS("CCURLPostAsyncEx::PostProc", "client_debug", "Aborting while succeeded but noe data receive.");
        break;
      }
    } else {
      NET_LOG_AS("CCURLPostAsyncEx::PostProc", "client_debug", "Post request failed : code = %d.", code);
      if (m_delegate->OnFailed(code) != 0) {
        NET_LOG_AS("CCURLPostAsyncEx::PostProc", "client_debug", "Aborting while request failed.");
        break;
      }
    }
    m_idle = true;
  }
  // The breaks above skip the assignment inside the loop, so idle is set once more here.
  m_idle = true;
  {
    // Changing m_finished under the lock keeps Join from missing the notification between its
    // check and its wait.
    std::lock_guard<std::mutex> hold(m_threadLock);
    m_finished = true;
    m_ended.notify_all();
  }
  // May delete the object, so it comes last and after the block that releases the member mutex.
  Release();
}

}  // namespace wirelane
