// The LAN exchange: updaters on one network find each other with multicast queries,
// answer by unicast UDP, and pass update files over TCP, each file flowing only from a
// lower layer (nearer the update server) to a higher one.
//
// Addresses and ports default to the fixed ones (group 238.168.1.1:34980, UDP 34101-34999,
// TCP 35101-39999); tests move them with the environment: QV_LAN_GROUP, QV_LAN_GROUP_PORT,
// QV_LAN_UDP_PORTS and QV_LAN_TCP_PORTS ("first-last"), QV_LAN_HOST (this host's address).
#pragma once

#include <cstdint>
#include <string>

namespace rnv::lan {

enum SwitchEvent : int32_t {
  kEventInitFail = 1,   // record: InitFailRecord
  kEventRecvFail = 2,   // record: int32 entry id
  kEventRecvDone = 3,   // record: int32 entry id
  kEventProgress = 4,   // record: ProgressRecord
  kEventOffer = 5,      // record: OfferRecord (accept/newPath are answers)
  kEventStart = 6,      // record: StartRecord
};

struct InitFailRecord {
  int32_t code;
  int32_t zero;
};
struct ProgressRecord {
  int32_t id;
  int64_t begin;
  int64_t end;
  int64_t received;
  int64_t lastReported;
};
struct StartRecord {
  int32_t id;
  int64_t begin;
  int64_t end;
};
struct OfferRecord {
  int32_t id;
  std::string name;
  int64_t size;
  std::string hash;
  std::string offeredName;
  int64_t offeredSize;
  std::string offeredHash;
  int32_t accept;
  std::string newPath;
};

using SwitchCallback = void (*)(void* context, int32_t code, void* record);

// The download worker's handler (set before Switch_Start; cleared by Switch_Stop).
void Switch_SetEventCallback(SwitchCallback callback, void* context);

int Switch_Start();
int Switch_Stop();
int Switch_AddLocalFile(const std::string& path, int32_t* id);
int Switch_AddFile(const std::string& name, int64_t size, const std::string& hash, const std::string& path,
                   int32_t* id);
int Switch_GetSwitchFile(const std::string& target, int32_t* id, const std::string& name, int64_t size,
                         const std::string& hash);
int Switch_DelFile(const std::string& name, int64_t size, const std::string& hash);
int Switch_DelFileById(int32_t id);
int Switch_ClearAll();
int Switch_FileDataArrived(int32_t id);

// What the exchange knows of an entry, for the tests.
struct EntryView {
  bool found = false;
  int32_t layer = 0;
  int32_t state = 0;
  int32_t retries = 0;
  int32_t serving = 0;
  std::string path;
};
EntryView Switch_Inspect(int32_t id);
// The ports this process listens on (0 until bound).
uint16_t Switch_UdpPort();
uint16_t Switch_TcpPort();

}  // namespace rnv::lan
