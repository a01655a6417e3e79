// Wirelane's media records as Mediabridge makes and fills them: ownership by the record
// library's own allocator, fixed wide fields, and the sender types of the signals.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "records/NWOS.h"

namespace mediabridge {

constexpr uint16_t kSenderMember = 0;
constexpr uint16_t kSenderHost = 1;

#define MB_RECORD_OPS(T) \
  inline void FreeRecord(T* record) { T##_Free(record); } \
  inline T* NewRecord(T*) { return T##_New(1); }
MB_RECORD_OPS(NWOS_Media_TransportInfo)
MB_RECORD_OPS(NWOS_Media_StartSessionInfo)
MB_RECORD_OPS(NWOS_Media_AcceptSession)
MB_RECORD_OPS(NWOS_Media_TerminateSession)
MB_RECORD_OPS(NWOS_Media_OpenRelay)
MB_RECORD_OPS(NWOS_Media_CFMemberAction)
MB_RECORD_OPS(NWOS_Media_Error)
MB_RECORD_OPS(NWOS_Media_ConferenceMembers)
MB_RECORD_OPS(NWOS_Media_CFMemberOfflines)
MB_RECORD_OPS(NWOS_Media_Conference)
#undef MB_RECORD_OPS

template <class T> struct RecordDeleter {
  void operator()(T* record) const { FreeRecord(record); }
};
template <class T> using Owned = std::unique_ptr<T, RecordDeleter<T>>;
template <class T> Owned<T> Make() { return Owned<T>(NewRecord(static_cast<T*>(nullptr))); }
// The record shared, for a call that runs later (an action is copyable).
template <class T> std::shared_ptr<T> Shared(Owned<T> record) {
  return std::shared_ptr<T>(record.release(), RecordDeleter<T>());
}

template <size_t N> void PutWide(WCHAR (&out)[N], std::u16string_view text) {
  const size_t n = text.size() < N - 1 ? text.size() : N - 1;
  std::memcpy(out, text.data(), n * sizeof(WCHAR));
  out[n] = 0;
}

inline std::u16string_view View(const WCHAR* text) {
  return text ? std::u16string_view(text) : std::u16string_view();
}

// The five members every media action record opens with.
inline const NWOS_Media_Session& SessionPart(const void* record) {
  return *static_cast<const NWOS_Media_Session*>(record);
}

}  // namespace mediabridge
