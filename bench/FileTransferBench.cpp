// File transfer on loopback: a file of QV_BENCH_FT_MB MiB (512 by default) moved over TLS
// by the libcurl receiver and sender against the `curl` command line moving the same file
// from and to the same server.
//
// ft_download: the receiver against `curl -o`, both from the test kit's file server.
// ft_download_nginx: the same from nginx.
// ft_upload: the sender (its ranged multipart POSTs) against one `curl` run that posts the
//   same file in ranges of the sender's largest size, each a multipart form of the same
//   shape, to the same server.
// ft_resume: a download paused in the middle and then resumed from the partial file,
//   against the straight download of the whole file (both through the receiver). The two
//   whole times differ by less than they move from run to run, so each resumed run also
//   measures what the resume itself costs (its stop and its restart), and scripts/bench adds
//   the medians of those to the straight time.
// Our time runs from the start of the transfer to its result callback, so it includes the
// receiver's check of the file's hash; curl's is the command's run. Goals: ours at least
// 0.90 of curl's throughput each way; the resume costs under 1% over a straight transfer.
// The files live in a temporary folder removed at the end.
//
// Before (loaded 8-core build machine, 32-128 MiB): download 0.47-0.51 of curl's throughput
// from the test kit's server and 0.61 from nginx (the receiver read the whole file again
// for its MD5 after the last byte); both uploads about 12 MB/s (the test kit's HTTP server
// read bodies 512 bytes at a time); the resume 0.60.
// After (512 MiB, medians of 5): download 0.91-0.94 from the test kit's server and
// 0.78-0.79 from nginx (a thread hashes the file as it grows); upload 0.92-1.36; resume
// 0.89-1.13 (a resumed file goes on from the digest state its stopped download left).
// Then the download from nginx, whose receiving thread sets the pace for both sides, was
// found to spend half of that thread in write calls: two per 16 KiB callback. With the
// receiver's writes gathered into 256 KiB blocks, side by side with the tree before, 2-9
// runs each, load average 4-8: from nginx 0.73-0.91 before, 0.97-1.07 after; from the test
// kit's server 0.87-1.13 before, 0.84-1.22 after; resume 0.88-1.07 before, 0.98-1.13 after.
// Measured by its own parts (three runs of five, load average 1.5-2.5): stop 1.6-2.1 ms,
// restart 3.9-4.4 ms (the second part's statistics records, its threads, a new TLS connection
// and the ranged request), finish 1.7-4.2 ms against the straight download's 7-24 ms (its
// hasher is still behind at the last byte; the paused one caught up during the pause): about
// 6 ms of a transfer of 835-920 ms, 0.7%. With the receiver waiting on its download's end
// instead of looking every 2 ms: stop 0.7-0.9 ms, restart 4.0-4.3 ms, finish 0.7-3.1 ms
// against 0.5-0.6 ms.
// On a faster machine (downloads of 512 MiB in 650-900 ms, about as fast as the hasher's MD5)
// the finish became a coin toss in every run, resumed or straight: 60-170 ms when the network
// side was quick and left the hasher behind, under 1 ms when the network side was slow. The
// medians of nine resumed and nine straight finishes then fell anywhere between (97.0 against
// 66.5 ms in one quiet run, +4.6% on the row), and even set against a straight run made just
// before or after, the differences of twelve pairs went from -128 to +102 ms (median 0.4 ms;
// +40 ms in one set of seven). The hasher does the same work either way (it goes on from the
// digest state the stopped one kept, which each run now checks) and only loses the stop and
// the restart, so the row adds those two and shows the finishes beside them.
// The upload's pace was the test kit's server, for both sides: it copied each 2 MiB range's
// body three times after Beast had read it (into the request's record, the handler's request
// and the bytes it wrote). Without them, 512 MiB take 3.8-4.6 s on either side instead of
// 10.1-11.9 s (and 4-6 s in some runs, which set one side's fast runs against the other's
// slow ones: 0.65 and 0.68 in two tables).
// See docs/PERFORMANCE.md.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bench/Stamp.h"
#include "core/net/EIMNetworkProc.h"
#include "core/net/ProcRecords.h"
#include "core/dispatch/RequestList.h"
#include "core/util/TextFit.h"
#include "filetrans/FTFileCurlRecver.h"
#include "filetrans/FTTaskRecv.h"
#include "filetrans/FTTransmitter.h"
#include "filetrans/FileServerProtocol.h"
#include "journo/journo.h"
#include "records/runtime/LocalRecord.h"
#include "testkit/FileServer.h"
#include "testkit/RealServer.h"
#include "testkit/TempFolder.h"
#include "testkit/TestCA.h"
#include "tools/host/HostKit.h"
#include "win32/textconv.h"
#include "wininet/tlspolicy.h"

namespace {

namespace fs = std::filesystem;
using namespace wirelane;

constexpr std::int64_t kCurlRange = 0x200000;  // the sender's largest range
constexpr char kDownId[] = "fs-down";
constexpr char kUpId[] = "fs-up";

std::uint64_t FileBytes() {
  const char* mb = std::getenv("QV_BENCH_FT_MB");
  const std::uint64_t size = (mb ? std::strtoull(mb, nullptr, 10) : 512) * 1024 * 1024;
  return size ? size : 1024 * 1024;
}

// Runs a command and waits for it; its exit status.
int Run(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (const std::string& item : command) argv.push_back(const_cast<char*>(item.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// When the events of one call of Bench::Receive came: its first written byte, the pause, its
// last byte and its result (those that came).
struct Times {
  using Point = std::chrono::steady_clock::time_point;
  std::optional<Point> firstByte, paused, lastByte, result;
};

double Between(const std::optional<Times::Point>& from, const std::optional<Times::Point>& to) {
  return from && to ? std::chrono::duration<double>(*to - *from).count() : -1;
}

// Everything the transfers share: the file, the servers, a signed-in process object whose
// transfer results are waited for.
class Bench {
 public:
  static Bench& Get() {
    static Bench bench;
    return bench;
  }

  const std::string& Problem() const { return problem_; }
  std::uint64_t Size() const { return size_; }
  fs::path Local() const { return folder_.path() / "local.bin"; }
  std::string CaFile() const { return testkit::TestCA::Shared().CaPemPath().string(); }
  std::string KitHost() const { return server_->Host(); }
  std::string NginxHost() const { return nginx_ ? "127.0.0.1:" + std::to_string(nginx_->Port()) : ""; }
  bool HasNginx() const { return nginx_ != nullptr; }

  // The download URL the receiver asks for on a host.
  std::string DownloadUrl(const std::string& host) const {
    FileServerRequest request;
    request.base = FT_BaseAddress(host);
    request.serviceId = kDownId;
    request.token = "tok-1";
    request.companyId = "corp.example";
    request.userId = "u100";
    request.fileName = "local.bin";
    return FT_DownloadUrl(request);
  }

  // Downloads the file through the receiver, continuing a partial file of `held` bytes;
  // true when it arrived whole. With `pauseAt`, the transfer is stopped once it reports
  // that many bytes, as a user pauses it (false then).
  bool Receive(const std::string& host, std::int64_t held, std::int64_t pauseAt = 0) {
    records::LocalRecord<NWOS_FT_NewRecvTask> record;
    CopyWideFit(record->szTaskId, u"task-down");
    CopyWideFit(record->szSid, u"sid-2");
    CopyWideFit(record->szSender, u"bob@corp.example/pc");
    CopyWideFit(record->szFileName, u"local.bin");
    CopyWideFit(record->szFilePath, qv::Utf8ToUtf16(Local().string()));
    CopyWideFit(record->szHash, qv::Utf8ToUtf16(md5_));
    record->llFileSize = static_cast<std::int64_t>(size_);
    record->llLastSize = held;
    auto task = std::make_unique<CTaskRecverWithTaskInfo>(record.get(), proc_.get());
    task->active = true;
    task->StartDown();
    task->ranged = true;
    records::LocalRecord<NWOS_FR_StartInfo> start;
    start->nMode = 4;
    CopyWideFit(start->szSid, u"sid-2");
    CopyWideFit(start->szFSid, qv::Utf8ToUtf16(kDownId));
    start->bRanged = 1;
    CopyWideFit(start->szHost, qv::Utf8ToUtf16(host));
    CopyWideFit(start->szToken, u"tok-1");
    const std::size_t before = Count(KIND_FT_RECVFILE_RES);
    {
      std::lock_guard<std::mutex> hold(mutex_);
      pauseAt_ = pauseAt;
      paused_ = false;
      times_ = Times();
    }
    CFTFileCurlRecver receiver;
    if (receiver.Start(task.get(), start.get()) != 1) return false;
    const std::optional<int32_t> code = WaitResult(KIND_FT_RECVFILE_RES, before);
    receiver.StopAndRelease();
    return code == 0;
  }

  // Uploads the file through the sender; true when the server holds it whole.
  bool Send() {
    records::LocalRecord<NWOS_FT_SendOneFile> record;
    CopyWideFit(record->szTaskId, u"task-up");
    CopyWideFit(record->szFilePath, qv::Utf8ToUtf16(source_.string()));
    CopyWideFit(record->szFileName, u"source.bin");
    CopyWideFit(record->szHash, qv::Utf8ToUtf16(md5_));
    record->llFileSize = static_cast<std::int64_t>(size_);
    auto task = std::make_unique<CFTTaskSend>(FT_TASK_SEND, proc_.get());
    if (task->FillSendTask(record.get()) != 0) return false;
    task->active = true;
    task->SetStatus(FT_STATUS_SEND_REQUESTED, 0);
    records::LocalRecord<NWOS_FS_StartInfo> start;
    start->nMode = 4;
    start->cSid = NWO_str_dup_w(u"sid-1");
    start->cFSid = NWO_str_dup_w(qv::Utf8ToUtf16(kUpId).c_str());
    start->bRanged = 1;
    CopyWideFit(start->szHost, qv::Utf8ToUtf16(server_->Host()));
    CopyWideFit(start->szToken, u"tok-1");
    const std::size_t before = Count(KIND_FT_SENDFILE_RES);
    task->StartTrasmitResult(start.get(), 0);
    const std::optional<int32_t> code = WaitResult(KIND_FT_SENDFILE_RES, before);
    task.reset();
    // The commit the sender queued for the messaging server is of no interest here.
    while (CElement* element = proc_->queue()->ReadMsg()) element->Release();
    return code == 0 && server_->IsComplete(kUpId);
  }

  // The same upload by one `curl` run: ranges of the file, each a multipart POST.
  bool CurlSend() {
    const std::string url = UploadUrl();
    std::string config;
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
      const std::uint64_t from = i * kCurlRange;
      config += "url = \"" + url + "\"\n";
      config += "form = \"httpfile=@" + pieces_[i].string() + ";type=application/octet-stream\"\n";
      config += "header = \"Content-Range: " + std::to_string(from) + "-" + std::to_string(size_) + "/" +
                std::to_string(size_) + "\"\n";
      config += "output = \"/dev/null\"\n";
      // Options end at each "next": every transfer names its authority.
      config += "cacert = \"" + CaFile() + "\"\n";
      if (i + 1 < pieces_.size()) config += "next\n";
    }
    const fs::path file = folder_.path() / "upload.curlrc";
    std::ofstream(file) << config;
    if (Run({"/usr/bin/curl", "-sS", "--fail", "-K", file.string()}) != 0) return false;
    return server_->IsComplete(kUpId);
  }

  // Forgets what the server holds of an upload, so that the next one starts at 0.
  void ClearUpload() {
    std::error_code ignored;
    fs::remove(serverFolder_ / kUpId, ignored);
  }
  void ClearLocal() {
    std::error_code ignored;
    fs::remove(Local(), ignored);
  }
  bool LocalIsWhole() const {
    std::error_code failed;
    return fs::file_size(Local(), failed) == size_ && !failed;
  }
  // The events of the last call of Receive.
  Times LastTimes() {
    std::lock_guard<std::mutex> hold(mutex_);
    return times_;
  }
  std::int64_t LocalSize() const {
    std::error_code failed;
    const auto size = fs::file_size(Local(), failed);
    return failed ? 0 : static_cast<std::int64_t>(size);
  }

 private:
  Bench() : size_(FileBytes()) {
    qvhost::HoldDataManager();  // as the main client does
    qv::tls::SetPolicy({CaFile(), false});
    source_ = folder_.path() / "source.bin";
    WriteSource();
    md5_ = testkit::FileServer::Md5OfFile(source_);
    serverFolder_ = folder_.path() / "server";
    testkit::FileServerOptions options;
    options.keepRequests = false;
    server_ = std::make_unique<testkit::FileServer>(serverFolder_, options);
    fs::create_hard_link(source_, serverFolder_ / kDownId);
    // nginx serves the same file under the same path.
    const fs::path root = folder_.path() / "nginx";
    fs::create_directories(root / "serv");
    fs::create_hard_link(source_, root / "serv" / kDownId);
    const auto& cert = testkit::TestCA::Shared().LocalhostCert();
    const testkit::ServerSetup setup = testkit::NginxTlsSetup(root, cert.certPath, cert.keyPath);
    if (testkit::MissingFor(setup).empty()) {
      nginx_ = std::make_unique<testkit::RealServer>(setup);
      if (!nginx_->Started()) nginx_.reset();
    }
    proc_ = std::make_unique<CEIMNetworkProc>(nullptr);
    proc_->userInfo = NWOS_UserInfo_New(1);
    std::strcpy(proc_->userInfo->szJidUtf8, "alice@corp.example");
    std::strcpy(proc_->userInfo->szResourceUtf8, "pc");
    CopyWideFit(proc_->userInfo->szUserId, u"u100");
    CopyWideFit(proc_->userInfo->szCorpId, u"corp.example");
    proc_->Init(&Bench::OnCallback, this);
    proc_->authenticated = true;
    // The transports' results reach the application as the object hands them on.
    ProcDeleteTransmitter(proc_->transmitter);
    proc_->transmitter = nullptr;
  }
  ~Bench() {
    proc_.reset();
    CRequestList::Clear();
  }

  // Pseudo-random bytes (nothing compresses them), and the same file cut into the ranges
  // the curl upload posts.
  void WriteSource() {
    std::ofstream out(source_, std::ios::binary);
    std::vector<std::uint64_t> block(kCurlRange / sizeof(std::uint64_t));
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    for (std::uint64_t at = 0; at < size_; at += kCurlRange) {
      for (std::uint64_t& word : block) {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        word = z ^ (z >> 31);
      }
      const auto length = static_cast<std::streamsize>(std::min<std::uint64_t>(kCurlRange, size_ - at));
      out.write(reinterpret_cast<const char*>(block.data()), length);
      const fs::path piece = folder_.path() / ("piece" + std::to_string(pieces_.size()));
      std::ofstream(piece, std::ios::binary).write(reinterpret_cast<const char*>(block.data()), length);
      pieces_.push_back(piece);
    }
    if (!out) problem_ = "cannot write the file";
  }

  std::string UploadUrl() const {
    FileServerRequest request;
    request.base = FT_BaseAddress(server_->Host());
    request.serviceId = kUpId;
    request.token = "tok-1";
    request.companyId = "corp.example";
    request.userId = "u100";
    request.hash = md5_;
    request.size = static_cast<std::int64_t>(size_);
    return FT_UploadUrl(request);
  }

  static void OnCallback(int32_t kind, int32_t code, void*, void* result, void*, void* self) {
    auto* bench = static_cast<Bench*>(self);
    const auto now = std::chrono::steady_clock::now();
    if (kind == KIND_FT_RECVFILE_PROGRESS && result) {
      const auto* progress = static_cast<const NWOS_FT_TransProgress*>(result);
      std::lock_guard<std::mutex> hold(bench->mutex_);
      if (!bench->times_.firstByte) bench->times_.firstByte = now;
      if (progress->llTaskDone >= static_cast<std::int64_t>(bench->size_)) bench->times_.lastByte = now;
      if (bench->pauseAt_ <= 0 || bench->paused_ || progress->llTaskDone < bench->pauseAt_) return;
      bench->paused_ = true;
      bench->times_.paused = now;
    } else if (kind == KIND_FT_RECVFILE_RES || kind == KIND_FT_SENDFILE_RES) {
      std::lock_guard<std::mutex> hold(bench->mutex_);
      bench->times_.result = now;
      bench->results_.emplace_back(kind, code);
    } else {
      return;
    }
    bench->changed_.notify_all();
  }
  std::size_t Count(int32_t kind) {
    std::lock_guard<std::mutex> hold(mutex_);
    std::size_t n = 0;
    for (const auto& [k, code] : results_) n += k == kind;
    return n;
  }
  // The code of the result of a kind after the first `skip`; nothing after ten minutes or
  // once a download was paused.
  std::optional<int32_t> WaitResult(int32_t kind, std::size_t skip) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<int32_t> found;
    changed_.wait_for(lock, std::chrono::minutes(10), [&] {
      if (paused_) return true;
      std::size_t n = 0;
      for (const auto& [k, code] : results_)
        if (k == kind && n++ == skip) {
          found = code;
          return true;
        }
      return false;
    });
    return found;
  }

  std::uint64_t size_;
  testkit::TempFolder folder_{"qv-bench-ft"};
  fs::path source_;
  fs::path serverFolder_;
  std::vector<fs::path> pieces_;
  std::string md5_;
  std::string problem_;
  std::unique_ptr<testkit::FileServer> server_;
  std::unique_ptr<testkit::RealServer> nginx_;
  std::unique_ptr<CEIMNetworkProc> proc_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<int32_t, int32_t>> results_;
  std::int64_t pauseAt_ = 0;
  bool paused_ = false;
  Times times_;
};

// One timed transfer per iteration; `transfer` returns its seconds, or a negative figure on
// failure.
template <typename Transfer>
void Timed(benchmark::State& state, Transfer transfer) {
  StampRepetition(state);
  Bench& bench = Bench::Get();
  if (!bench.Problem().empty()) {
    state.SkipWithError(bench.Problem().c_str());
    return;
  }
  for (auto _ : state) {
    const double seconds = transfer(bench);
    if (seconds < 0) {
      state.SkipWithError("the transfer failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bench.Size()));
}

double ReceiveFrom(Bench& bench, const std::string& host) {
  bench.ClearLocal();
  const auto start = std::chrono::steady_clock::now();
  const bool ok = bench.Receive(host, 0);
  const double seconds = Since(start);
  return ok && bench.LocalIsWhole() ? seconds : -1;
}

double CurlFrom(Bench& bench, const std::string& host) {
  bench.ClearLocal();
  const auto start = std::chrono::steady_clock::now();
  const int status = Run({"/usr/bin/curl", "-sS", "--fail", "--cacert", bench.CaFile(), "-H", "Host:127.0.0.1", "-o",
                          bench.Local().string(), bench.DownloadUrl(host)});
  const double seconds = Since(start);
  return status == 0 && bench.LocalIsWhole() ? seconds : -1;
}

void DownloadOurs(benchmark::State& state) {
  Timed(state, [](Bench& bench) { return ReceiveFrom(bench, bench.KitHost()); });
}
void DownloadCurl(benchmark::State& state) {
  Timed(state, [](Bench& bench) { return CurlFrom(bench, bench.KitHost()); });
}

void NginxOurs(benchmark::State& state) {
  if (!Bench::Get().HasNginx()) return state.SkipWithError("nginx is not installed");
  Timed(state, [](Bench& bench) { return ReceiveFrom(bench, bench.NginxHost()); });
}
void NginxCurl(benchmark::State& state) {
  if (!Bench::Get().HasNginx()) return state.SkipWithError("nginx is not installed");
  Timed(state, [](Bench& bench) { return CurlFrom(bench, bench.NginxHost()); });
}

void UploadOurs(benchmark::State& state) {
  Timed(state, [](Bench& bench) {
    bench.ClearUpload();
    const auto start = std::chrono::steady_clock::now();
    const bool ok = bench.Send();
    const double seconds = Since(start);
    return ok ? seconds : -1;
  });
}
void UploadCurl(benchmark::State& state) {
  Timed(state, [](Bench& bench) {
    bench.ClearUpload();
    const auto start = std::chrono::steady_clock::now();
    const bool ok = bench.CurlSend();
    const double seconds = Since(start);
    return ok ? seconds : -1;
  });
}

// The first part is stopped once it reported half of the file, as a user pauses it; the
// second continues from what the partial file holds. Beside the whole time, each run
// measures what the resume itself costs, which the whole time cannot resolve here (one
// transfer's time moves by 10-15% from run to run, the goal is 1%): the stop, from the
// progress report that paused the download to the receiver's stop returning (the bytes that
// still came meanwhile count as lost time too), and the restart, from there to the second
// part's first written byte. The receiver's hasher loses the same time (it is stopped with
// the download and goes on with it), and otherwise does the work a straight download's
// does: the run fails unless the resumed hasher went on from the digest state the stopped
// one kept, instead of reading the held part again.
// The finish (last byte to result) is measured too, with that of a straight download made
// in the same run just before or after, but is not added: it is the hasher's backlog, which
// on a fast machine is 60-170 ms in some runs and under 1 ms in others, resumed or not.
void ResumeOurs(benchmark::State& state) {
  double stop = 0, restart = 0, finish = 0, excess = 0;
  bool straightFirst = false;
  Timed(state, [&](Bench& bench) {
    straightFirst = !straightFirst;
    double straightFinish = -1;
    const auto straight = [&] {
      if (ReceiveFrom(bench, bench.KitHost()) < 0) return false;
      straightFinish = Between(bench.LastTimes().lastByte, bench.LastTimes().result);
      return straightFinish >= 0;
    };
    if (straightFirst && !straight()) return -1.0;
    bench.ClearLocal();
    const auto start = std::chrono::steady_clock::now();
    bench.Receive(bench.KitHost(), 0, static_cast<std::int64_t>(bench.Size() / 2));
    const auto stopped = std::chrono::steady_clock::now();
    const Times first = bench.LastTimes();
    const std::int64_t held = bench.LocalSize();
    if (held <= 0 || held >= static_cast<std::int64_t>(bench.Size())) return -1.0;
    journo::ClearRecent();
    const bool ok = bench.Receive(bench.KitHost(), held);
    const double whole = Since(start);
    const Times second = bench.LastTimes();
    bool wentOn = false;
    for (const journo::Line& line : journo::RecentLines())
      wentOn = wentOn || line.text.find("FT hash goes on from the ") != std::string::npos;
    stop = Between(first.paused, stopped);
    restart = Between(stopped, second.firstByte);
    finish = Between(second.lastByte, second.result);
    if (!ok || !wentOn || !bench.LocalIsWhole() || stop < 0 || restart < 0 || finish < 0) return -1.0;
    if (!straightFirst && !straight()) return -1.0;
    excess = finish - straightFinish;
    return whole;
  });
  state.counters["stop_ms"] = stop * 1000;
  state.counters["restart_ms"] = restart * 1000;
  state.counters["finish_ms"] = finish * 1000;
  state.counters["finish_excess_ms"] = excess * 1000;
}
void ResumeStraight(benchmark::State& state) {
  double finish = 0;
  Timed(state, [&](Bench& bench) {
    const double whole = ReceiveFrom(bench, bench.KitHost());
    finish = Between(bench.LastTimes().lastByte, bench.LastTimes().result);
    return finish >= 0 ? whole : -1.0;
  });
  state.counters["finish_ms"] = finish * 1000;
}

}  // namespace

BENCHMARK(DownloadOurs)->Name("ft_download/ours")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(DownloadCurl)->Name("ft_download/base")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(NginxOurs)->Name("ft_download_nginx/ours")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(NginxCurl)->Name("ft_download_nginx/base")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(UploadOurs)->Name("ft_upload/ours")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(UploadCurl)->Name("ft_upload/base")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(ResumeOurs)->Name("ft_resume/ours")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(ResumeStraight)->Name("ft_resume/base")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

BENCHMARK_MAIN();
