/*
 * Turns the exchange's messages into byte packets and back. Each Build function fills a Writer
 * field by field, and Finish puts the header in front; on receipt, ParseHeader yields the type and
 * pt, and the matching Parse function walks the payload with a Reader. No field carries a tag, so
 * both sides must keep the same field order and widths. Integers are copied in host byte order, so
 * peers must share endianness.
 */
#include "updater/lan/Packets.h"

#include <cstring>

namespace rnv::lan {

namespace {

class Writer {
 public:
  void U16(uint16_t v) { Bytes(&v, 2); }
  void U32(uint32_t v) { Bytes(&v, 4); }
  void U64(uint64_t v) { Bytes(&v, 8); }
  // A text too long for its field travels as an empty one.
  void Text(const std::string& text, size_t limitWithNul = kMaxText) {
    // The extra 1 is the terminating NUL, which is counted and sent: "abc" travels as the length 4
    // and then four bytes.
    const std::string value = text.size() + 1 <= limitWithNul ? text : std::string();
    U32(static_cast<uint32_t>(value.size() + 1));
    Bytes(value.c_str(), value.size() + 1);
  }
  void Hash(const std::string& hash) {
    char field[kHashField] = {};
    // The field has a fixed width padded with zeros; a hash that leaves no room for a NUL is sent
    // as all zeros, not cut short.
    if (hash.size() + 1 <= sizeof field) std::memcpy(field, hash.data(), hash.size());
    Bytes(field, sizeof field);
  }
  void Bytes(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + n);
  }
  Packet Finish(uint8_t type, uint8_t pt) {
    Packet packet(kHeaderSize);
    // Bit 15 is always set, bit 14 stays clear, the type fills bits 6 to 13 and pt the low six.
    // Type 3 with pt 2 gives 0x80C2.
    const uint16_t control = static_cast<uint16_t>(0x8000u | (static_cast<uint16_t>(type) << 6) | (pt & 0x3F));
    std::memcpy(packet.data(), &control, 2);
    packet[2] = 1;
    packet[3] = 0;
    // Counts the payload only, without the header.
    const uint32_t length = static_cast<uint32_t>(bytes.size());
    std::memcpy(packet.data() + 4, &length, 4);
    packet.insert(packet.end(), bytes.begin(), bytes.end());
    return packet;
  }
  std::vector<uint8_t> bytes;
};

// A bounds-checked cursor over borrowed bytes, which must outlive it. Every read checks the
// remaining length before advancing, so at_ never passes length_ and length_ - at_ cannot wrap.
class Reader {
 public:
  Reader(const uint8_t* data, size_t length) : data_(data), length_(length) {}
  template <typename T>
  bool Value(T* out) {
    if (length_ - at_ < sizeof(T) || at_ > length_) return false;
    std::memcpy(out, data_ + at_, sizeof(T));
    at_ += sizeof(T);
    return true;
  }
  bool Text(std::string* out, size_t limitWithNul = kMaxText) {
    uint32_t n = 0;
    if (!Value(&n) || n == 0 || n > length_ - at_) return false;
    const char* text = reinterpret_cast<const char*>(data_ + at_);
    // Stops at the first NUL or at the limit, so a missing terminator is harmless and an overlong
    // text is truncated.
    const size_t used = std::min<size_t>(strnlen(text, n), limitWithNul - 1);
    out->assign(text, used);
    // Skips the declared length, not the used one, to land on the next field.
    at_ += n;
    return true;
  }
  bool Hash(std::string* out) {
    if (length_ - at_ < kHashField) return false;
    const char* text = reinterpret_cast<const char*>(data_ + at_);
    out->assign(text, strnlen(text, kHashField - 1));
    at_ += kHashField;
    return true;
  }
  bool Raw(std::string* out, size_t n) {
    if (n > length_ - at_) return false;
    out->assign(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return true;
  }
  bool AtEnd() const { return at_ == length_; }

 private:
  const uint8_t* data_;
  size_t length_;
  size_t at_ = 0;
};

void WriteQueryPart(Writer& w, const QueryPayload& q, const FileId& file) {
  w.U32(static_cast<uint32_t>(q.layer));
  w.U32(q.udpIp);
  w.U16(q.udpPort);
  w.U32(q.tcpIp);
  w.U16(q.tcpPort);
  w.Text(file.name);
  w.U64(static_cast<uint64_t>(file.size));
  w.Hash(file.hash);
}

bool ReadFile(Reader& r, FileId* file) {
  uint64_t size = 0;
  if (!r.Text(&file->name) || !r.Value(&size) || !r.Hash(&file->hash)) return false;
  file->size = static_cast<int64_t>(size);
  return true;
}

}  // namespace

Packet BuildQuery(const QueryPayload& query, uint8_t pt) {
  Writer w;
  WriteQueryPart(w, query, query.file);
  return w.Finish(kQuery, pt);
}

Packet BuildQueryResponse(const QueryPayload& response, uint8_t pt) {
  Writer w;
  WriteQueryPart(w, response, response.file);
  if (pt == 2) {
    // With pt 2 a missing offer is still written, as a default FileId, so ParseQuery returns it as
    // a present value.
    const FileId offered = response.offered.value_or(FileId{});
    w.Text(offered.name);
    w.U64(static_cast<uint64_t>(offered.size));
    w.Hash(offered.hash);
  }
  return w.Finish(kQueryResponse, pt);
}

Packet BuildRequestSendFile(const RequestPayload& request) {
  Writer w;
  w.Text(request.file.name);
  w.U64(static_cast<uint64_t>(request.file.size));
  w.Hash(request.file.hash);
  w.Text(request.key);
  w.U64(static_cast<uint64_t>(request.begin));
  w.U64(static_cast<uint64_t>(request.end));
  return w.Finish(kRequestSendFile, 1);
}

// The caller keeps length within kMaxData, since ParseFileData rejects anything larger.
Packet BuildFileData(const std::string& key, const void* data, size_t length) {
  Writer w;
  w.Text(key);
  w.U32(static_cast<uint32_t>(length));
  w.Bytes(data, length);
  return w.Finish(kFileData, 1);
}

Packet BuildFileStatus(const std::string& key) {
  Writer w;
  w.Text(key);
  w.U32(0);
  return w.Finish(kFileStatus, 1);
}

Packet BuildHeart() {
  Writer w;
  w.U32(1);
  return w.Finish(kHeart, 1);
}

bool ParseHeader(const uint8_t* bytes, size_t length, Header* header) {
  if (!bytes || length < kHeaderSize) return false;
  uint16_t control = 0;
  std::memcpy(&control, bytes, 2);
  if ((control & 0x4000) != 0 || (control & 0x8000) == 0) return false;
  header->pt = control & 0x3F;
  header->type = static_cast<uint8_t>((control >> 6) & 0xFF);
  header->version = bytes[2];
  // Handed over as sent and not compared with the bytes at hand; that is left to the caller.
  std::memcpy(&header->length, bytes + 4, 4);
  return true;
}

// Reads queries and responses alike. On failure, out may already be partly overwritten.
bool ParseQuery(const uint8_t* payload, size_t length, uint8_t pt, QueryPayload* out) {
  Reader r(payload, length);
  uint32_t layer = 0;
  if (!r.Value(&layer) || !r.Value(&out->udpIp) || !r.Value(&out->udpPort) || !r.Value(&out->tcpIp) ||
      !r.Value(&out->tcpPort) || !ReadFile(r, &out->file))
    return false;
  // The cast restores the sign: -1 travels as 0xFFFFFFFF and comes back as -1.
  out->layer = static_cast<int32_t>(layer);
  out->offered.reset();
  // BuildQuery adds no offer even for pt 2, so a payload ending here is valid.
  if (pt == 2 && !r.AtEnd()) {
    FileId offered;
    if (!ReadFile(r, &offered)) return false;
    out->offered = offered;
  }
  return true;
}

bool ParseRequestSendFile(const uint8_t* payload, size_t length, RequestPayload* out) {
  Reader r(payload, length);
  uint64_t begin = 0, end = 0;
  if (!ReadFile(r, &out->file) || !r.Text(&out->key) || !r.Value(&begin) || !r.Value(&end)) return false;
  out->begin = static_cast<int64_t>(begin);
  out->end = static_cast<int64_t>(end);
  return true;
}

bool ParseFileData(const uint8_t* payload, size_t length, DataPayload* out) {
  Reader r(payload, length);
  uint32_t n = 0;
  // The size limit is tested before Raw copies anything; the data may contain zero bytes.
  return r.Text(&out->key) && r.Value(&n) && n <= kMaxData && r.Raw(&out->data, n);
}

bool ParseFileStatus(const uint8_t* payload, size_t length, std::string* key, uint32_t* status) {
  Reader r(payload, length);
  return r.Text(key) && r.Value(status);
}

bool ParseHeart(const uint8_t* payload, size_t length, uint32_t* value) {
  Reader r(payload, length);
  return r.Value(value);
}

}  // namespace rnv::lan
