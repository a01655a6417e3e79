/*
 * Builds the JSON body of an update check and turns the saved answer into a decision.
 * BuildRequestBody hands the encoded task values to the client as a JSON body. Once the answer has
 * been stored in a file, UpdateDescriptor::Parse reads it through ReadJsonFile and fills the
 * shared instance, from which GetUpdateDecision picks latest, full package or patch. Parse must
 * therefore run before the decision means anything.
 */
#include "updater/core/UpdateDescriptor.h"

#include <json/json.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "updater/common/Log.h"
#include "updater/core/DownloadTask.h"
#include "updater/core/Folders.h"
#include "updater/core/W3Client.h"
#include "win32/textconv.h"

namespace rnv {
namespace {

// The range test comes first, so the cast to char can't make a wide unit look like an ASCII one.
// strchr also matches the terminator of its list, which is why unit 0 is ruled out separately.
bool IsReserved(char16_t unit) {
  return unit < 0x80 && std::strchr("\"<>%\\^[]`+$,@:;/!#?=& ", static_cast<char>(unit)) != nullptr && unit != 0;
}

void AppendEscaped(std::string& out, unsigned byte) {
  // Room for the percent sign, two hex digits and the terminator; the mask below keeps the number
  // to two digits.
  char text[4];
  std::snprintf(text, sizeof text, "%%%02X", byte & 0xFF);
  out += text;
}

// Every member read as text: numbers printed, booleans "1"/"0", the rest empty.
std::string Text(const Json::Value& object, const char* member) {
  // The const lookup gives a null value for a missing member, which ends in the default case as
  // empty text. The object itself must be a JSON object, so callers check that first.
  const Json::Value& value = object[member];
  char number[64];
  switch (value.type()) {
    case Json::stringValue: return value.asString();
    // A number beyond 32 bits is printed whole: the 32-bit readings would throw on it.
    case Json::intValue:
      if (!value.isInt()) return std::to_string(value.asLargestInt());
      std::snprintf(number, sizeof number, "%d", value.asInt());
      return number;
    case Json::uintValue:
      if (!value.isUInt()) return std::to_string(value.asLargestUInt());
      std::snprintf(number, sizeof number, "%d", static_cast<int>(value.asUInt()));
      return number;
    case Json::realValue: std::snprintf(number, sizeof number, "%f", value.asDouble()); return number;
    case Json::booleanValue: return value.asBool() ? "1" : "0";
    default: return {};
  }
}

bool HasMembers(const Json::Value& value) { return value.isObject() && !value.empty(); }

}  // namespace

std::string UrlEncodeUtf8(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    // A high surrogate followed by a low one is one character outside the BMP: its four UTF-8
    // bytes, never the two halves alone (which would be invalid UTF-8 the server cannot read).
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // Each half carries 10 bits. D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, written as
      // %F0%9F%98%80.
      const unsigned code = 0x10000 + ((static_cast<unsigned>(unit) - 0xD800) << 10) +
                            (static_cast<unsigned>(text[i + 1]) - 0xDC00);
      AppendEscaped(out, 0xF0 | (code >> 18));
      AppendEscaped(out, 0x80 | ((code >> 12) & 0x3F));
      AppendEscaped(out, 0x80 | ((code >> 6) & 0x3F));
      AppendEscaped(out, 0x80 | (code & 0x3F));
      ++i;
      continue;
    }
    if (IsReserved(unit)) {
      AppendEscaped(out, unit);
    } else if (unit >= 0x80 && unit < 0x800) {
      // Two bytes, 5 bits and 6 bits: U+00E9 becomes %C3%A9.
      AppendEscaped(out, 0xC0 | (unit >> 6));
      AppendEscaped(out, 0x80 | (unit & 0x3F));
    } else if (unit >= 0x800) {
      // Three bytes, 4, 6 and 6 bits: U+20AC becomes %E2%82%AC.
      AppendEscaped(out, 0xE0 | (unit >> 12));
      AppendEscaped(out, 0x80 | ((unit >> 6) & 0x3F));
      AppendEscaped(out, 0x80 | (unit & 0x3F));
    } else {
      out += static_cast<char>(unit);
    }
  }
  return out;
}

std::string UpdateRequestBody(const DownloadTask& task) {
  Json::Value root;
  const std::pair<const char*, const std::string*> members[] = {
      {"version", &task.version},
      {"uid", &task.uid},
      {"cid", &task.cid},
      {"client_config_ver", &task.clientConfigVer},
      {"product_config_ver", &task.productConfigVer},
      {"lang", &task.lang}};
  // Empty values are left out instead of being sent as empty strings. The rest are percent-encoded
  // before they enter the JSON, so "a b" travels as "a%20b".
  for (const auto& [name, value] : members) {
    if (!value->empty()) root[name] = UrlEncodeUtf8(qv::Utf8ToUtf16(*value));
  }
  Json::StreamWriterBuilder builder;
  // An empty indentation makes the writer put the whole document on one line.
  builder["indentation"] = "";
  return Json::writeString(builder, root) + "\n";
}

void BuildRequestBody(const DownloadTask& task, CW3Client& client) {
  if (task.type >= 1 && task.type <= 3) return;
  if (task.type != 0) {
    WriteLog("download type error");
    return;
  }
  WriteLog("update post args: version=%s uid=%s cid=%s client_config_ver=%s product_config_ver = %s lang = %s",
           task.version.c_str(), task.uid.c_str(), task.cid.c_str(), task.clientConfigVer.c_str(),
           task.productConfigVer.c_str(), task.lang.c_str());
  client.SetBody(UpdateRequestBody(task));
}

int ReadJsonFile(const std::string& path, Json::Value& root) {
  std::string bytes;
  if (!ReadWholeFile(path, bytes)) return 0;
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  // The builder hands over ownership of the reader, so the unique_ptr has to free it.
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(bytes.data(), bytes.data() + bytes.size(), &root, &errors) ? 1 : 0;
}

UpdateDescriptor& UpdateDescriptor::Instance() {
  static UpdateDescriptor descriptor;
  return descriptor;
}

// Restores the same flag values as the member initialisers; until the next Parse the decision is
// kLatest.
void UpdateDescriptor::Reset() {
  needsUpdate = 0;
  fullPackage = 1;
  updateAvailable = 1;
  silent = 1;
  description.clear();
}

int UpdateDescriptor::Parse(const std::string& answerPath) {
  Json::Value root;
  // Indexing a root that is not an object would throw, hence the check before the lookup. The -1
  // returns leave all fields as they were.
  if (!ReadJsonFile(answerPath, root) || !root.isObject()) return -1;
  const Json::Value& update = root["client_update"];
  if (!HasMembers(update)) {
    WriteLog("not find client_update node\n");
    return -1;
  }
  // Text makes "1", 1 and true equal here. A missing "last" reads as empty and so counts as an
  // update being needed.
  needsUpdate = Text(update, "last") != "1";
  // An up-to-date answer is still a success, but the fields below keep their earlier values.
  if (!needsUpdate) return 0;
  updateAvailable = 1;
  silent = Text(update, "silence") == "1";
  mustUpgrade = Text(update, "must_upgrade");
  version = Text(update, "version");
  releaseTime = Text(update, "release_time");
  const Json::Value& file = update["file"];
  if (HasMembers(file)) {
    fullPackage = Text(file, "type") == "cab";
    name = Text(file, "name");
    size = Text(file, "size");
    hash = Text(file, "hash");
    downloadUrl = Text(file, "download_url");
  } else {
    WriteLog("not find file node\n");
  }
  const Json::Value& entries = update["description"];
  if (entries.isArray() && !entries.empty()) {
    // One slot per array element, so indexes match the JSON; an element that is not an object
    // leaves its slot blank.
    description.assign(entries.size(), {});
    for (Json::ArrayIndex i = 0; i < entries.size(); ++i) {
      if (!entries[i].isObject()) continue;
      // A format longer than the 63 units its field holds is cut there.
      std::u16string format = qv::Utf8ToUtf16(Text(entries[i], "format"));
      if (format.size() > 63) format.resize(63);
      description[i].format = qv::Utf16ToUtf8(format);
      description[i].content = Text(entries[i], "content");
    }
  } else {
    WriteLog("not find description node\n");
  }
  return 0;
}

int UpdateDescriptor::GetUpdateDecision() const {
  // Tested first because fullPackage is 1 by default, even when there is nothing to install.
  if (!needsUpdate) return kLatest;
  return fullPackage ? kFullPackage : kPatch;
}

}  // namespace rnv
