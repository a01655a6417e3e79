// The update check: the JSON body that describes the installed client, the percent-encoding
// of its values, and the parsed answer with the decision it leads to.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace Json {
class Value;
}

namespace rnv {

struct DownloadTask;
class CW3Client;

// Percent-encodes each UTF-16 unit of the text alone (reserved characters and units of
// 0x80 and above); for UTF-8 input.
std::string UrlEncodeUtf8(const std::u16string& text);

// The JSON body of an update check ("null\n" when every value is empty).
std::string UpdateRequestBody(const DownloadTask& task);
// Builds the body into the client for a check task; nothing for types 1 to 3.
void BuildRequestBody(const DownloadTask& task, CW3Client& client);

// 1 when the file was read and parsed (comments allowed).
int ReadJsonFile(const std::string& path, Json::Value& root);

struct DescriptionEntry {
  std::string content;
  std::string format;
};

class UpdateDescriptor {
 public:
  enum Decision { kLatest = 0, kFullPackage = 1, kPatch = 2 };
  static UpdateDescriptor& Instance();

  void Reset();
  // 0 when `client_update` was found, -1 otherwise.
  int Parse(const std::string& answerPath);
  int GetUpdateDecision() const;

  std::string language;
  int needsUpdate = 0;
  int fullPackage = 1;
  int updateAvailable = 1;
  int silent = 1;
  std::string mustUpgrade;
  std::string version;
  std::string releaseTime;
  std::string downloadUrl;
  std::string name;
  std::string size;
  std::string hash;
  std::vector<DescriptionEntry> description;
};

}  // namespace rnv
