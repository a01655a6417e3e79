// The login log: the time-stamped text of one log-in attempt, written by the network
// object, the log-in thread, the transports and the main-control query.
#pragma once

#include <mutex>
#include <string>

#include "core/util/RefenceWrap.h"

namespace wirelane {

class CTempLog : public CRefenceWrap<IRefenceInterface> {
 public:
  // Appends a stamp line "[YYYY-MM-DD hh:mm:ss]: " (local time) and the text line, each
  // ending in "\r\n"; a null or empty text adds nothing.
  void AppendLoginLog(const char16_t* text);
  // The same for a narrow text, appended unchanged.
  void AppendLoginLogA(const char* text);
  void Clear();
  std::u16string Text() const;

 private:
  mutable std::mutex m_lock;
  std::u16string m_text;
};

}  // namespace wirelane
