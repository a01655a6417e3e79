// A statistics library in place of Metrix: writes down each check-log call into
// checklog.txt in the folder it was loaded from.
#include <dlfcn.h>
#include <stdio.h>

#include <string>

namespace {
std::string Text(const char* text) { return text ? text : "(null)"; }
}  // namespace

extern "C" __attribute__((visibility("default"))) int METRIXA_CheckLog(const char* location, const char* function,
                                                                       const char* content) {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&METRIXA_CheckLog), &info) || !info.dli_fname) return -1;
  std::string path = info.dli_fname;
  path = path.substr(0, path.rfind('/') + 1) + "checklog.txt";
  if (FILE* file = fopen(path.c_str(), "ab")) {
    const std::string line = Text(location) + "|" + Text(function) + "|" + Text(content) + "\n";
    fwrite(line.data(), 1, line.size(), file);
    fclose(file);
  }
  return -1;
}
