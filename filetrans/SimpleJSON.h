// The support kit's small reader over one parsed cJSON tree: members of the root object by
// name, as text or integer, every miss logged.
#pragma once

#include <cstdint>

struct cJSON;

namespace wirelane {

class CSimpleJSON {
 public:
  // cJSON's type numbers as this reader reports them.
  static constexpr int kTypeNumber = 3;
  static constexpr int kTypeString = 4;

  explicit CSimpleJSON(const char* text);
  CSimpleJSON(const CSimpleJSON&) = delete;
  CSimpleJSON& operator=(const CSimpleJSON&) = delete;
  ~CSimpleJSON();

  bool IsValid() const { return m_root != nullptr; }
  cJSON* GetItem(const char* name) const;
  // The member when it has the expected type (kTypeString), else null (logged).
  cJSON* GetItem(const char* name, int type) const;
  // The member's text, or null.
  const char* GetString(const char* name) const;
  // A number, or a text of decimal digits only; -1 otherwise.
  int32_t GetInt(const char* name) const;
  // The same reading over 64 bits, for byte offsets of files beyond 2 GiB.
  int64_t GetInt64(const char* name) const;

 private:
  cJSON* m_root = nullptr;
};

// The type number of a member as this reader counts them (number 3, text 4, ...).
int SimpleJsonType(const cJSON* item);

}  // namespace wirelane
