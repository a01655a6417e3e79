// A client program in place of Quorvel.exe: writes down the arguments it was started with
// and its working folder into client-record.txt beside itself, whole or not at all.
#include <limits.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

int main(int argc, char** argv) {
  char self[PATH_MAX] = {};
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return 1;
  std::string folder(self, static_cast<size_t>(length));
  folder.resize(folder.rfind('/'));
  char cwd[PATH_MAX] = {};
  if (!getcwd(cwd, sizeof cwd)) return 1;

  std::string record = std::string("cwd ") + cwd + "\n";
  for (int i = 1; i < argc; ++i) record += std::string("arg ") + argv[i] + "\n";
  const std::string part = folder + "/client-record.part";
  FILE* file = fopen(part.c_str(), "wb");
  if (!file) return 1;
  fwrite(record.data(), 1, record.size(), file);
  fclose(file);
  return rename(part.c_str(), (folder + "/client-record.txt").c_str()) == 0 ? 0 : 1;
}
