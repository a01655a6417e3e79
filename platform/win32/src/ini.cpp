/*
 * Reads and writes INI files behind the Win32 private-profile calls. The W and A entry points turn
 * their strings into optional UTF-8 text, with null as nullopt, and pass them to GetString, GetInt
 * or WriteEntry. A lookup or change loads the whole file into lines under one process-wide lock
 * and finds the section, then the key, among them; a change saves the whole file again, and
 * nothing is cached between calls. Because the file is held as lines rather than as parsed
 * entries, a write carries comments and untouched lines along.
 */
#include "win32/ini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "win32/error.h"
#include "win32/module.h"
#include "win32/textconv.h"

namespace {

// One lock for every INI file of the process, so that two writers never lose an update.
std::mutex& IniLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

enum class Encoding { kUtf8, kUtf8Bom, kUtf16Le };

struct Line {
  std::string text;  // UTF-8, without its line break
  std::string end;   // "\r\n", "\n", or "" for a last line without one
};

struct IniFile {
  bool exists = false;
  Encoding encoding = Encoding::kUtf8;
  std::string newline = "\r\n";  // for lines this code adds
  std::vector<Line> lines;
};

std::string_view Trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Folds A to Z alone; the bytes of non-ASCII UTF-8 characters pass unchanged, so names with such
// letters match only when those are written alike.
char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

// "[name]" -> name; a header without its closing bracket runs to the end of the line.
std::optional<std::string_view> SectionOf(std::string_view line) {
  line = Trim(line);
  if (line.empty() || line.front() != '[') return std::nullopt;
  line.remove_prefix(1);
  const size_t close = line.find(']');
  // "[ Main ] x" gives "Main"; without a bracket close is npos, and substr then takes the rest.
  return Trim(line.substr(0, close));
}

// Both views point into the line's text and are valid only while that text is unchanged.
struct Entry {
  std::string_view key;
  std::string_view value;
};

// A key line; blank lines, comments (';') and section headers are not.
std::optional<Entry> EntryOf(std::string_view line) {
  line = Trim(line);
  if (line.empty() || line.front() == ';' || line.front() == '[') return std::nullopt;
  const size_t equals = line.find('=');
  // A line without an equals sign is a key with an empty value, so it can be found, listed and
  // replaced.
  if (equals == std::string_view::npos) return Entry{line, {}};
  return Entry{Trim(line.substr(0, equals)), Trim(line.substr(equals + 1))};
}

// Lines [header, end) of the first section of that name; header is npos when missing.
struct SectionRange {
  size_t header = std::string::npos;
  size_t end = 0;
};

SectionRange FindSection(const IniFile& file, std::string_view name) {
  SectionRange range;
  for (size_t i = 0; i < file.lines.size(); ++i) {
    const auto section = SectionOf(file.lines[i].text);
    if (!section) continue;
    // The next header of any name ends the range, even one with the same name, so entries under a
    // repeated section are not found. With [a] at 0, x=1 at 1 and [b] at 2, section a has header 0
    // and end 2.
    if (range.header != std::string::npos) {
      range.end = i;
      return range;
    }
    if (SameName(*section, name)) range.header = i;
  }
  range.end = file.lines.size();
  return range;
}

size_t FindKey(const IniFile& file, const SectionRange& range, std::string_view key) {
  if (range.header == std::string::npos) return std::string::npos;
  // The first of several equal keys wins for reading, replacing and deleting alike.
  for (size_t i = range.header + 1; i < range.end; ++i) {
    const auto entry = EntryOf(file.lines[i].text);
    if (entry && SameName(entry->key, key)) return i;
  }
  return std::string::npos;
}

std::string FullPath(const std::string& fileName) {
  // A bare name belongs to the application folder; a name with a slash is used as given, so a
  // relative one follows the current directory.
  if (fileName.find('/') != std::string::npos) return fileName;
  return qv::JoinPath(qv::ApplicationFolder(), fileName);
}

IniFile Load(const std::string& path) {
  IniFile file;
  std::ifstream in(path, std::ios::binary);
  if (!in) return file;
  file.exists = true;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  std::string bytes = buffer.str();
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    file.encoding = Encoding::kUtf16Le;
    std::u16string wide;
    // Units are put together low byte first, so the bytes 41 00 become U+0041; a lone last byte is
    // left out.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
      wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                           (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    }
    bytes = qv::Utf16ToUtf8(wide);
  } else if (bytes.starts_with("\xEF\xBB\xBF")) {
    file.encoding = Encoding::kUtf8Bom;
    bytes.erase(0, 3);
  }
  size_t start = 0;
  while (start < bytes.size()) {
    const size_t newline = bytes.find('\n', start);
    if (newline == std::string::npos) {
      file.lines.push_back({bytes.substr(start), ""});
      break;
    }
    const bool crlf = newline > start && bytes[newline - 1] == '\r';
    file.lines.push_back({bytes.substr(start, newline - start - (crlf ? 1 : 0)), crlf ? "\r\n" : "\n"});
    start = newline + 1;
  }
  if (!file.lines.empty() && !file.lines.front().end.empty()) file.newline = file.lines.front().end;
  return file;
}

std::string Serialize(const IniFile& file) {
  std::string text;
  for (const Line& line : file.lines) text += line.text + line.end;
  if (file.encoding == Encoding::kUtf8Bom) return "\xEF\xBB\xBF" + text;
  if (file.encoding == Encoding::kUtf16Le) {
    std::string bytes = "\xFF\xFE";
    for (const char16_t unit : qv::Utf8ToUtf16(text)) {
      bytes.push_back(static_cast<char>(unit & 0xFF));
      bytes.push_back(static_cast<char>(unit >> 8));
    }
    return bytes;
  }
  return text;
}

// Writes next to the file and renames over it, so that a failed write never leaves a
// half-written file behind.
bool Save(const std::string& path, const IniFile& file) {
  const std::string bytes = Serialize(file);
  // The temporary file sits in the same folder, because rename can replace a file only within one
  // file system.
  std::string temp = path + ".XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) {
    SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : qv::Win32ErrorFromErrno(errno));
    return false;
  }
  struct stat existing{};
  // mkstemp makes the file with mode 0600; without this step the rename would put that mode in
  // place of the old file's permissions.
  fchmod(fd, stat(path.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : 0644);
  size_t written = 0;
  int writeError = 0;
  // write may take less than it is given or be interrupted, so the loop goes on from written; a
  // result of 0 counts as EIO, or the loop might not end.
  while (written < bytes.size() && writeError == 0) {
    const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) writeError = n < 0 ? errno : EIO;
    if (n > 0) written += static_cast<size_t>(n);
  }
  // close can report a write failure late, so it is checked before the rename; an earlier error is
  // kept as the first cause.
  if (close(fd) != 0 && writeError == 0) writeError = errno;
  if (writeError != 0 || rename(temp.c_str(), path.c_str()) != 0) {
    SetLastError(qv::Win32ErrorFromErrno(writeError ? writeError : errno));
    unlink(temp.c_str());
    return false;
  }
  return true;
}

std::optional<std::string> ReadValue(const std::string& fileName, std::string_view section, std::string_view key) {
  std::lock_guard<std::mutex> lock(IniLock());
  const IniFile file = Load(FullPath(fileName));
  const size_t line = FindKey(file, FindSection(file, Trim(section)), Trim(key));
  if (line == std::string::npos) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return std::nullopt;
  }
  std::string_view value = EntryOf(file.lines[line].text)->value;
  // One matching pair of quotes is dropped, so "'a b'" reads as "a b". The size test leaves a
  // value that is a single quote character alone.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  // ERROR_SUCCESS lets a caller tell an empty value from a missing one.
  SetLastError(ERROR_SUCCESS);
  return std::string(value);
}

// Section names (no section given) or the keys of one section, each once, in file order.
std::vector<std::string> ListNames(const std::string& fileName, const std::optional<std::string_view>& section) {
  std::lock_guard<std::mutex> lock(IniLock());
  const IniFile file = Load(FullPath(fileName));
  std::vector<std::string> names;
  const auto add = [&](std::string_view name) {
    for (const auto& known : names) {
      if (SameName(known, name)) return;
    }
    names.emplace_back(name);
  };
  if (!section) {
    for (const Line& line : file.lines) {
      if (const auto name = SectionOf(line.text)) add(*name);
    }
  } else {
    const SectionRange range = FindSection(file, Trim(*section));
    if (range.header != std::string::npos) {
      for (size_t i = range.header + 1; i < range.end; ++i) {
        if (const auto entry = EntryOf(file.lines[i].text)) add(entry->key);
      }
    }
  }
  SetLastError(file.exists ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
  return names;
}

bool Writable(std::string_view text, std::string_view forbidden) {
  return text.find_first_of(forbidden) == std::string_view::npos;
}

BOOL WriteEntry(const std::string& fileName, const std::optional<std::string>& section,
                const std::optional<std::string>& key, const std::optional<std::string>& value) {
  if (!section) {
    // All three null only asks to flush a cache; there is none.
    if (!key && !value) return TRUE;
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Refuses text that would read back as something else: key "a=b" would load as key "a", and a
  // line break would start a new line. Values may hold an equals sign, since the first one on the
  // line splits it.
  if (!Writable(*section, "\r\n]") || (key && (!Writable(*key, "\r\n=") || Trim(*key).starts_with('[') ||
                                               Trim(*key).starts_with(';'))) ||
      (value && !Writable(*value, "\r\n"))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The lock is held from Load to Save, so a write by another thread cannot fall between them and
  // be lost.
  std::lock_guard<std::mutex> lock(IniLock());
  const std::string path = FullPath(fileName);
  IniFile file = Load(path);
  const SectionRange range = FindSection(file, Trim(*section));
  if (!key) {
    // Deleting what is not there succeeds and leaves the file untouched.
    if (range.header == std::string::npos) return TRUE;
    file.lines.erase(file.lines.begin() + static_cast<ptrdiff_t>(range.header),
                     file.lines.begin() + static_cast<ptrdiff_t>(range.end));
    return Save(path, file) ? TRUE : FALSE;
  }
  const size_t existing = FindKey(file, range, Trim(*key));
  if (!value) {
    if (existing == std::string::npos) return TRUE;
    file.lines.erase(file.lines.begin() + static_cast<ptrdiff_t>(existing));
    return Save(path, file) ? TRUE : FALSE;
  }
  // The line before an insertion point gets a line break if it was the file's last.
  const auto insert = [&](size_t at, std::string text) {
    if (at > 0 && file.lines[at - 1].end.empty()) file.lines[at - 1].end = file.newline;
    file.lines.insert(file.lines.begin() + static_cast<ptrdiff_t>(at), Line{std::move(text), file.newline});
  };
  if (existing != std::string::npos) {
    // The key keeps its spelling from the file. It is a view of the text being replaced, so it is
    // copied into the new string before the assignment.
    file.lines[existing].text = std::string(EntryOf(file.lines[existing].text)->key) + "=" + *value;
  } else if (range.header != std::string::npos) {
    // After the section's last entry, before the blank lines that part it from the next.
    size_t at = range.end;
    while (at > range.header + 1 && Trim(file.lines[at - 1].text).empty()) --at;
    // For the lines [a], x=1, blank, [b] the range ends at 3 and the index steps back to 2, so the
    // new line lands right after x=1. The header bounds the walk, so an empty section gets its
    // entry just below the header.
    insert(at, std::string(Trim(*key)) + "=" + *value);
  } else {
    // A missing section goes to the end of the file; the second insert reads the line count again,
    // which the first has raised by one.
    insert(file.lines.size(), "[" + std::string(Trim(*section)) + "]");
    insert(file.lines.size(), std::string(Trim(*key)) + "=" + *value);
  }
  return Save(path, file) ? TRUE : FALSE;
}

// Null and empty text stay apart: null asks for a list or a deletion, while empty text is a name
// or value of its own.
std::optional<std::string> Narrow(LPCWSTR text) {
  if (!text) return std::nullopt;
  return qv::Utf16ToUtf8(qv::WideView(text));
}

std::optional<std::string> Narrow(LPCSTR text) {
  if (!text) return std::nullopt;
  return std::string(text);
}

template <class Char>
std::basic_string<Char> Encode(const std::string& utf8) {
  if constexpr (sizeof(Char) == 1) {
    return utf8;
  } else {
    return qv::Utf8ToUtf16(utf8);
  }
}

// Copies one text, cut to fit and null-terminated; returns the characters copied.
template <class Char>
DWORD CopyText(const std::basic_string<Char>& text, Char* buffer, DWORD size) {
  // size must be at least 1, which GetString checks, as 0 would wrap around here. "hello" with
  // size 4 leaves "hel" and returns 3.
  const size_t count = std::min<size_t>(text.size(), size - 1);
  std::copy_n(text.data(), count, buffer);
  buffer[count] = 0;
  return static_cast<DWORD>(count);
}

// Copies a list of null-terminated names followed by one more null.
template <class Char>
DWORD CopyList(const std::vector<std::string>& names, Char* buffer, DWORD size) {
  std::basic_string<Char> list;
  for (const auto& name : names) {
    list += Encode<Char>(name);
    list.push_back(0);
  }
  // Names "a" and "bc" make 5 characters with their nulls, so size 6 fits and returns 5. With size
  // 5, 3 characters are copied, two nulls follow, and 3 is returned.
  if (list.size() + 1 <= size) {
    std::copy(list.begin(), list.end(), buffer);
    buffer[list.size()] = 0;
    // An empty list still ends in two nulls where there is room, for callers that look for the
    // pair.
    if (list.empty() && size >= 2) buffer[1] = 0;
    return static_cast<DWORD>(list.size());
  }
  if (size < 2) {
    buffer[0] = 0;
    return 0;
  }
  std::copy_n(list.data(), size - 2, buffer);
  buffer[size - 2] = 0;
  buffer[size - 1] = 0;
  return size - 2;
}

template <class Char>
DWORD GetString(const std::optional<std::string>& section, const std::optional<std::string>& key,
                const std::optional<std::string>& defaultValue, Char* buffer, DWORD size,
                const std::optional<std::string>& fileName) {
  if (!buffer || size == 0) return 0;
  // Without a file name the request goes to win.ini, which FullPath places in the application
  // folder.
  const std::string file = fileName.value_or("win.ini");
  if (!section) return CopyList(ListNames(file, std::nullopt), buffer, size);
  if (!key) return CopyList(ListNames(file, *section), buffer, size);
  // A key that is present but empty returns empty text, not the default.
  if (auto value = ReadValue(file, *section, *key)) return CopyText(Encode<Char>(*value), buffer, size);
  // The default loses its trailing blanks, as on Windows.
  std::string fallback = defaultValue.value_or("");
  while (!fallback.empty() && fallback.back() == ' ') fallback.pop_back();
  return CopyText(Encode<Char>(fallback), buffer, size);
}

// Leading-digit parsing: optional sign, "0x" for hexadecimal, digits up to the first
// other character; no digits at all reads as 0.
UINT ParseLeadingNumber(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  uint32_t base = 10;
  // At least one character must follow the prefix, so "0x" alone is read in base 10 and gives 0.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  uint32_t result = 0;
  for (const char c : text) {
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (base == 16 && FoldAscii(c) >= 'a' && FoldAscii(c) <= 'f') {
      digit = static_cast<uint32_t>(FoldAscii(c) - 'a' + 10);
    } else {
      break;
    }
    result = result * base + digit;  // wraps like the 32-bit original
  }
  // Negation wraps to the bits of the signed value, so "-1" gives 0xFFFFFFFF.
  return negative ? 0u - result : result;
}

UINT GetInt(const std::optional<std::string>& section, const std::optional<std::string>& key, INT defaultValue,
            const std::optional<std::string>& fileName) {
  if (!section || !key) return static_cast<UINT>(defaultValue);
  const auto value = ReadValue(fileName.value_or("win.ini"), *section, *key);
  // Unlike in GetString, an empty value gives the default, while text without leading digits, such
  // as "abc", parses to 0.
  if (!value || value->empty()) return static_cast<UINT>(defaultValue);
  return ParseLeadingNumber(*value);
}

}  // namespace

extern "C" UINT GetPrivateProfileIntW(LPCWSTR section, LPCWSTR key, INT defaultValue, LPCWSTR fileName) {
  return GetInt(Narrow(section), Narrow(key), defaultValue, Narrow(fileName));
}

extern "C" UINT GetPrivateProfileIntA(LPCSTR section, LPCSTR key, INT defaultValue, LPCSTR fileName) {
  return GetInt(Narrow(section), Narrow(key), defaultValue, Narrow(fileName));
}

extern "C" DWORD GetPrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR defaultValue, LPWSTR buffer,
                                          DWORD size, LPCWSTR fileName) {
  return GetString(Narrow(section), Narrow(key), Narrow(defaultValue), buffer, size, Narrow(fileName));
}

extern "C" DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR buffer,
                                          DWORD size, LPCSTR fileName) {
  return GetString(Narrow(section), Narrow(key), Narrow(defaultValue), buffer, size, Narrow(fileName));
}

extern "C" BOOL WritePrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR value, LPCWSTR fileName) {
  return WriteEntry(Narrow(fileName).value_or("win.ini"), Narrow(section), Narrow(key), Narrow(value));
}

extern "C" BOOL WritePrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR fileName) {
  return WriteEntry(Narrow(fileName).value_or("win.ini"), Narrow(section), Narrow(key), Narrow(value));
}
