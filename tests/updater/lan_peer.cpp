// A second updater on the network for the exchange's tests: it serves the files named on
// its command line ("serve <path>", "servehash <path> <hash>" or "servenamed <path> <name>",
// the file under another name) and prints its ports, until the stop file (first argument)
// appears.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "updater/common/Helpers.h"
#include "updater/common/Log.h"
#include "updater/lan/Exchange.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string stop = argv[1];
  if (const char* log = std::getenv("QV_LAN_PEER_LOG")) {
    rnv::CurrentLog().SetFileName(log);
    rnv::CurrentLog().SetLevel(5);
  }
  rnv::lan::Switch_Start();
  for (int i = 2; i < argc; ++i) {
    const std::string what = argv[i];
    int32_t id = 0;
    if (what == "serve" && i + 1 < argc) {
      rnv::lan::Switch_AddLocalFile(argv[++i], &id);
    } else if (what == "servehash" && i + 2 < argc) {
      const std::string path = argv[++i];
      const std::string hash = argv[++i];
      rnv::lan::Switch_AddFile(rnv::FileNameOfPath(path), rnv::PathSize(path), hash, path, &id);
    } else if (what == "servenamed" && i + 2 < argc) {
      const std::string path = argv[++i];
      const std::string name = argv[++i];
      rnv::lan::Switch_AddFile(name, rnv::PathSize(path), rnv::FileMd5(path), path, &id);
    }
  }
  std::printf("READY %u %u\n", rnv::lan::Switch_UdpPort(), rnv::lan::Switch_TcpPort());
  std::fflush(stdout);
  for (int i = 0; i < 1200 && access(stop.c_str(), F_OK) != 0; ++i) usleep(100000);
  rnv::lan::Switch_Stop();
  return 0;
}
