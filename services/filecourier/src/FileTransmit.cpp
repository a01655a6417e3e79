/*
 * Carries the part of a file transfer that does not depend on the network library: the upload
 * sequence, the form text, reply parsing, the local file and the speed figures. An upload first
 * asks for the server's offset, finishes at once when that equals the size, and otherwise builds
 * the form text and hands over to SendFile of the derived class. Replies set m_serverOffset, which
 * decides where reading starts. A download opens its local file at the resume position, then
 * writes and advances m_position together. Failures leave a code and a text for the caller to
 * read.
 */
#include "FileTransmit.h"

#include <cerrno>
#include <cstring>

#include <json/reader.h>
#include <json/value.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "basewell/basewell.h"
#include "heapwell/heapwell.h"
#include "journo/journo.h"
#include "win32/ini.h"
#include "win32/module.h"
#include "win32/textconv.h"

namespace filecourier {
namespace {

// Wall-clock time, which can be set back while a transfer runs; the speed methods therefore check
// for negative spans.
int64_t NowMicroseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A missing file or key gives defaultValue, so an installation without the ini file runs on the
// built-in settings.
int ReadTestInt(const char* key, int defaultValue) {
  const std::string ini = qv::JoinPath(qv::ApplicationFolder(), "eimtest.ini");
  return static_cast<int>(GetPrivateProfileIntA("TEST", key, defaultValue, ini.c_str()));
}

}  // namespace

bool IsCurlEnabled() { return ReadTestInt("file_curl_enable", 1) != 0; }

// The ini file can only shorten the limit: 1 to 29 is taken as it is, while 0 (also the answer for
// a missing key), a negative value or 30 and more gives 30.
long StalledSeconds() {
  const int seconds = ReadTestInt("stall_seconds", 0);
  return seconds > 0 && seconds < kStalledSeconds ? seconds : kStalledSeconds;
}

// Same rule as StalledSeconds with its own limit: 1999 is taken, 0 or 2000 gives 2000.
long RequestSeconds() {
  const int seconds = ReadTestInt("file_request_seconds", 0);
  return seconds > 0 && seconds < kRequestSeconds ? seconds : kRequestSeconds;
}

std::string ServerError(long status) { return "Server return error: " + std::to_string(status); }

// The shift turns bytes into MiB: 33554432 >> 20 is 32.
std::string ReplyTooLong() { return "reply longer than " + std::to_string(kMaxReplyBytes >> 20) + " MiB"; }

CFileTransmit::~CFileTransmit() { CloseFile(); }

int CFileTransmit::Upload(const char*, int64_t, const char*, const char*) {
  FC_LOG("Please override this method");
  return 0;
}

int CFileTransmit::Download(const char*, int64_t, int64_t, const char*) {
  FC_LOG("Please override this method");
  return 0;
}

// Null texts become empty ones, and an empty host means no proxy, as HasProxy tests just that.
int CFileTransmit::SetProxy(const char* host, uint16_t port, const char* user, const char* password) {
  m_proxyHost = host ? host : "";
  m_proxyPort = port;
  m_proxyUser = user ? user : "";
  m_proxyPassword = password ? password : "";
  return 0;
}

void CFileTransmit::SetPostString(const char* text, int flag) {
  m_postText = text ? text : "";
  m_postFlag = flag;
}

int CFileTransmit::SetCancelCallback(FilecourierCancelCallback callback, void* user) {
  m_cancel = callback;
  m_cancelUser = user;
  return 0;
}

int CFileTransmit::SetNotifyCallback(FilecourierNotifyCallback callback, void* user) {
  m_notify = callback;
  m_notifyUser = user;
  return 0;
}

// Callbacks add up and run in the order they were added. A pair with a null callback or a null
// context is dropped, though the answer is still 0.
int CFileTransmit::AddProgressCallback(FilecourierProgressCallback callback, void* context) {
  if (callback && context) m_progress.emplace_back(callback, context);
  return 0;
}

// The callback takes the position as two 32-bit halves, low half first: 4294967301 goes out as low
// 5 and high 1.
void CFileTransmit::Progress(int64_t position) {
  const uint64_t value = static_cast<uint64_t>(position);
  for (const auto& [callback, context] : m_progress)
    callback(static_cast<uint32_t>(value & 0xffffffffu), static_cast<uint32_t>(value >> 32), context);
}

// Clearing m_speedValid makes GetSpeed answer 0 until FinishSpeed has run. The minimum starts very
// high so that the first ordinary sample replaces it.
void CFileTransmit::ResetSpeed() {
  m_speedValid = false;
  m_speedSum = 0;
  m_minSpeed = 1048576000.0f;
  m_maxSpeed = 0;
  m_speedStart = m_speedLast = NowMicroseconds();
}

// Measures the bytes against the time since the previous sample: 65536 bytes in 500000
// microseconds give 131072 bytes per second.
void CFileTransmit::AddSpeedSample(int64_t bytes) {
  const int64_t now = NowMicroseconds();
  int64_t elapsed = now - m_speedLast;
  // After the clock was set back the sample is left out altogether, its bytes included.
  if (elapsed < 0) return;
  // Two samples within one microsecond would otherwise divide by zero.
  if (elapsed == 0) elapsed = 1;
  const float speed = static_cast<float>(bytes) * 1000000.0f / static_cast<float>(elapsed);
  if (speed > m_maxSpeed) m_maxSpeed = speed;
  if (speed < m_minSpeed) m_minSpeed = speed;
  m_speedLast = now;
  m_speedSum += static_cast<float>(bytes);
}

// Averages over the whole span since ResetSpeed, not over the single samples: 1048576 bytes in 2
// seconds give 524288 bytes per second.
void CFileTransmit::FinishSpeed() {
  int64_t elapsed = NowMicroseconds() - m_speedStart;
  if (elapsed < 0) return;
  if (elapsed == 0) elapsed = 1;
  m_averageSpeed = m_speedSum * 1000000.0f / static_cast<float>(elapsed);
  m_speedValid = true;
}

// Must not be called on the thread that runs the transfer, since m_busy could then never be
// cleared.
void CFileTransmit::WaitIdle() const {
  while (m_busy) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Resetting the pointer makes a second call harmless, which matters because Upload and the
// destructor both close.
void CFileTransmit::CloseFile() {
  if (m_file) std::fclose(m_file);
  m_file = nullptr;
}

// ---- upload ----

int CFileSend::Upload(const char* path, int64_t size, const char* uploadUrl, const char* queryUrl) {
  if (!CanStart()) return -1;
  m_busy = true;
  // Stands as the error when a later step fails without setting one of its own.
  SetError(FILECOURIER_ERROR_UNSPECIFIED, "init default error");
  m_path = path ? path : "";
  m_size = size;
  if (QueryFile(queryUrl) != 0) {
    // Cleared before the event, so a callback already finds the object idle.
    m_busy = false;
    Notify(FILECOURIER_EVENT_FAILED);
    return -1;
  }
  // The server already holds the whole file, so nothing is opened or sent. An empty file with
  // offset 0 ends here too.
  if (m_serverOffset == m_size) {
    m_busy = false;
    Progress(m_size);
    Notify(FILECOURIER_EVENT_COMPLETE);
    return 0;
  }
  int result = -1;
  if (BuildFormHead()) {
    BuildFormTail();
    result = SendFile(uploadUrl);
  }
  // Covers success and failure alike, including a file left open by a failed seek. It comes before
  // m_busy is cleared, so whoever waits in WaitIdle finds the file closed.
  CloseFile();
  m_busy = false;
  return result;
}

bool CFileSend::ParseReply(const char* reply, size_t length) {
  if (!reply || length == 0) {
    SetError(FILECOURIER_ERROR_REQUEST, "net recv buf is empty");
    return false;
  }
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  // The object check comes first because member access on an array or a plain value is an error in
  // JsonCpp.
  if (!reader->parse(reply, reply + length, &root, &errors) || !root.isObject()) {
    SetError(FILECOURIER_ERROR_UNSPECIFIED, "parse json data error");
    return false;
  }
  // A missing or non-numeric code counts as -1 and so takes the error path below.
  const int code = root.isMember("code") && root["code"].isNumeric() ? root["code"].asInt() : -1;
  if (code == 0) {
    const std::string result = root["result"].isString() ? root["result"].asString() : "";
    // With any other result, or no numeric offset, the reply is still accepted and m_serverOffset
    // keeps its earlier value.
    if ((result == "complete" || result == "incomplete") && root["offset"].isNumeric())
      m_serverOffset = root["offset"].asInt64();
    return true;
  }
  const int errorCode = root["error_code"].isNumeric() ? root["error_code"].asInt() : 0;
  switch (errorCode) {
    case 1000:
      SetError(FILECOURIER_ERROR_REFUSED, "Server return error: 1000");
      return false;
    case 1010:  // the server holds nothing usable: start over
      m_serverOffset = 0;
      return true;
    case 1011:
      SetError(FILECOURIER_ERROR_SERVER_1011, "Server return error: 1011");
      return false;
    case 1012:
      SetError(FILECOURIER_ERROR_SERVER_1012, "Server return error: 1012");
      return false;
    default:
      // Unlisted codes become a request error, which the service object may answer with another
      // try.
      SetError(FILECOURIER_ERROR_REQUEST, "Server return error: " + std::to_string(errorCode));
      return false;
  }
}

bool CFileSend::BuildFormHead() {
  char* encoded = nullptr;
  // The encoded text belongs to this method and goes back through PALA_FreeMemory, on the failure
  // path as well.
  if (PALA_TextEncode1(m_path.c_str(), &encoded) != 0) {
    if (encoded) PALA_FreeMemory(encoded);
    return false;
  }
  const std::string name = encoded ? encoded : "";
  if (encoded) PALA_FreeMemory(encoded);
  m_formHead = std::string("----") + GetBoundary() + "\r\n" +
               "Content-Disposition: form-data; name=\"httpfile\"; filename=\"" + name + "\"\r\n" +
               "Content-Type: application/octet-stream\r\n\r\n";
  return true;
}

void CFileSend::BuildFormTail() { m_formTail = std::string("\r\n----") + GetBoundary() + "--\r\n"; }

// The announced boundary has two dashes fewer than the separators in the body, as multipart rules
// demand. For a boundary of abc the header says --abc, the head starts with ----abc and the tail
// ends with ----abc--. The three methods must change together.
std::string CFileSend::ContentTypeLine() const {
  return std::string("Content-Type: multipart/form-data; charset=utf-8; boundary=--") + GetBoundary();
}

// The second number is start + length: 65536 bytes from 0 of a 100000-byte file read
// 0-65536/100000.
std::string CFileSend::ContentRangeLine(int64_t start, int64_t length) const {
  return "Content-Range: " + std::to_string(start) + "-" + std::to_string(start + length) + "/" +
         std::to_string(m_size);
}

bool CFileSend::OpenAtServerOffset(int seekErrorCode, const char* seekErrorText) {
  FC_LOG("Open file %s", m_path.c_str());
  m_file = m_path.empty() ? nullptr : std::fopen(m_path.c_str(), "rb");
  if (!m_file) {
    SetError(FILECOURIER_ERROR_LOCAL_FILE, "open file error");
    return false;
  }
  if (m_serverOffset > 0 && fseeko(m_file, m_serverOffset, SEEK_SET) != 0) {
    SetError(seekErrorCode, seekErrorText);
    return false;
  }
  return true;
}

// Small pieces let a cleared m_busy stop the read early: 65536 bytes take twelve pieces of 5120
// and one of 4096. The result is shorter than length at the end of the file, on a read error or
// after such a stop.
int64_t CFileSend::ReadChunk(int64_t length, std::string* out) {
  out->clear();
  char piece[kPieceSize];
  while (static_cast<int64_t>(out->size()) < length && m_busy) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(kPieceSize, length - out->size()));
    const size_t got = std::fread(piece, 1, want, m_file);
    if (got == 0) break;
    out->append(piece, got);
  }
  return static_cast<int64_t>(out->size());
}

// ---- download ----

bool CFileRecvBase::OpenLocalFile(const char* path, int64_t size, int64_t offset, bool canResume) {
  namespace fs = std::filesystem;
  m_path = path ? path : "";
  m_size = size;
  m_position = 0;
  std::error_code error;
  const fs::path local(m_path);
  const bool exists = !m_path.empty() && fs::is_regular_file(local, error);
  const int64_t existing = exists ? static_cast<int64_t>(fs::file_size(local, error)) : 0;
  // A download from the start drops the old file rather than reusing it.
  if (offset == 0 && existing > 0) fs::remove(local, error);
  // Resume only where the local file really holds the bytes before the offset.
  if (canResume && offset > 0 && offset <= size) m_position = std::min(offset, existing);
  FC_LOG("Open file %s", m_path.c_str());
  if (m_path.find('/') == std::string::npos) return false;
  // A download beside this one may make the folder first: only its absence afterwards fails.
  if (local.has_parent_path() && !fs::is_directory(local.parent_path(), error) &&
      !fs::create_directories(local.parent_path(), error) && !fs::is_directory(local.parent_path(), error)) {
    SetError(FILECOURIER_ERROR_LOCAL_FILE, "create dir error");
    return false;
  }
  // Whatever lies past the resume position is cut, so the file ends up exactly as sent.
  m_file = std::fopen(m_path.c_str(), fs::exists(local, error) ? "r+b" : "w+b");
  // The cut and the seek use the same position. With offset 500, 300 local bytes and a size of
  // 1000, writing resumes at 300; with 800 local bytes it resumes at 500 and the other 300 are
  // cut.
  if (!m_file || ftruncate(fileno(m_file), m_position) != 0 || fseeko(m_file, m_position, SEEK_SET) != 0) {
    CloseFile();
    SetError(FILECOURIER_ERROR_LOCAL_FILE, "open file error");
    return false;
  }
  return true;
}

// With size 100 and position 90, 20 arriving bytes count as 10. A size of 0 or less means unknown,
// and everything counts.
size_t CFileRecvBase::FileShare(size_t length) const {
  if (m_size <= 0) return length;
  const int64_t left = m_size - m_position;
  return left <= 0 ? 0 : static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(length)));
}

// The position moves only after a full write. Since stdio buffers, a full disk may show up only in
// CloseLocalFile.
bool CFileRecvBase::WriteLocal(const char* data, size_t length) {
  if (length == 0) return true;
  if (m_file && std::fwrite(data, 1, length, m_file) == length) {
    m_position += static_cast<int64_t>(length);
    return true;
  }
  SetError(FILECOURIER_ERROR_LOCAL_FILE, std::string("write file error: ") + std::strerror(errno));
  return false;
}

bool CFileRecvBase::CloseLocalFile() {
  if (!m_file) return true;
  const bool closed = std::fclose(m_file) == 0;
  // The stream is gone after fclose even when it reports failure, so the pointer is dropped in
  // both cases.
  m_file = nullptr;
  if (!closed) SetError(FILECOURIER_ERROR_LOCAL_FILE, std::string("write file error: ") + std::strerror(errno));
  return closed;
}

}  // namespace filecourier
