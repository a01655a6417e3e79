// METRIXA_Start and METRIXA_Stop: the one uploader of the process.
#include <mutex>

#include "HadoopHttpSender.h"
#include "SysInfo.h"
#include "metrix/metrix.h"

namespace metrix {
namespace {

std::mutex g_senderLock;
CHadoopHttpSender* g_sender = nullptr;

// Runs the stop sequence when the library is unloaded, then frees the identity texts the
// upload thread may still have used. A thread that did not end keeps its sender and the
// texts, which are then never freed.
struct LibraryTeardown {
  ~LibraryTeardown() {
    std::lock_guard<std::mutex> lock(g_senderLock);
    const bool stopped = !g_sender || g_sender->Stop();
    if (!stopped) return;
    delete g_sender;
    g_sender = nullptr;
    CSysInfo::Destroy();
  }
} g_teardown;

}  // namespace
}  // namespace metrix

extern "C" {

int WINAPI METRIXA_Start(const char* url) {
  try {
    std::lock_guard<std::mutex> lock(metrix::g_senderLock);
    if (!metrix::g_sender) {
      metrix::g_sender = new metrix::CHadoopHttpSender;
      metrix::g_sender->Prepare();
    }
    metrix::g_sender->SetUrl(url);
  } catch (...) {
  }
  return 0;
}

int WINAPI METRIXA_Stop() {
  try {
    metrix::CHadoopHttpSender* sender = nullptr;
    {
      std::lock_guard<std::mutex> lock(metrix::g_senderLock);
      sender = metrix::g_sender;
      if (sender) sender->RequestStop();
    }
    // The sender lives until the library is unloaded; the wait for its thread holds no lock
    // that METRIXA_Start takes.
    if (sender) sender->Stop();
  } catch (...) {
  }
  return 0;
}

}  // extern "C"
