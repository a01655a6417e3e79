/*
 * Copies a narrow text into its carrier, frees it with the carrier, and compares carriers by
 * content.
 */
#include "core/dispatch/Carriers.h"

#include <cstring>

namespace wirelane {

CParam_String::CParam_String(const char* text) : CParameter(NWO_str_dup_a(text)) {}

CParam_String::~CParam_String() { NWO_free(m_payload); }

bool CParam_String::IsEqual(const CParameter* other) const {
  if (!IsSameClass(other)) return false;
  const char* theirs = static_cast<const CParam_String*>(other)->text();
  // Two nulls match; null and empty differ.
  if (!text() || !theirs) return text() == theirs;
  return std::strcmp(text(), theirs) == 0;
}

}  // namespace wirelane
