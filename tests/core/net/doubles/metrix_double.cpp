// A statistics library that only writes down the calls it receives, loaded by name in
// place of the real one so tests can read what the engine reported.
#include <mutex>
#include <string>

namespace {
std::mutex g_mutex;
std::string g_journal;

void Note(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_journal += line + "\n";
}
}  // namespace

extern "C" {

__attribute__((visibility("default"))) int METRIXA_RunLogRqCount(int type, const char* name) {
  Note("count " + std::to_string(type) + " " + (name ? name : "(null)"));
  return 0;
}

__attribute__((visibility("default"))) int METRIXA_IQResponseTimeout(int connectType, int ntype, const char* type,
                                                                     int errorcode, int time) {
  Note("slow " + std::to_string(connectType) + " " + std::to_string(ntype) + " " + (type ? type : "(null)") + " " +
       std::to_string(errorcode) + " " + std::to_string(time));
  return 0;
}

__attribute__((visibility("default"))) int METRIXA_ConnectTypeInfo(int setConnectType, int connectType) {
  Note("connect " + std::to_string(setConnectType) + " " + std::to_string(connectType));
  return 0;
}

// Copies the journal (one call per line) into out and empties it.
__attribute__((visibility("default"))) int MetrixDouble_TakeJournal(char* out, int capacity) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const int n = static_cast<int>(g_journal.size()) < capacity - 1 ? static_cast<int>(g_journal.size()) : capacity - 1;
  g_journal.copy(out, static_cast<size_t>(n));
  out[n] = 0;
  g_journal.clear();
  return n;
}
}
