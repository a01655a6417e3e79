// Picpaint's readers: the control's persistence stream (head, name, zoom, shared-picture id,
// picture and badge), and the loading of a picture's bytes. The first byte picks the reader.
// A stream that loads saves again, and that saved stream loads into a new control that saves
// the same bytes; a picture that loads gives back bytes that decode to a picture of its size,
// with the same pixels unless it is a JPEG (written again with loss).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ImageOleRender.h"
#include "ImageStore.h"
#include "com/com.h"
#include "fuzz/FuzzCheck.h"

using namespace picpaint;

namespace {

struct Control {
  Control() : control(new CImageOleRender) {}
  ~Control() { control->Release(); }
  IPersistStreamInit* Persist() const { return static_cast<IPersistStreamInit*>(control); }
  CImageOleRender* control;
};

HRESULT Load(const Control& control, const std::string& bytes) {
  IStream* stream = qv::com::MemoryStream(bytes);
  const HRESULT hr = control.Persist()->Load(stream);
  stream->Release();
  return hr;
}

// The saved stream, or empty when the control has nothing to save.
std::string Saved(const Control& control) {
  IStream* stream = nullptr;
  FUZZ_CHECK(SUCCEEDED(CreateStreamOnHGlobal(nullptr, TRUE, &stream)));
  const HRESULT hr = control.Persist()->Save(stream, TRUE);
  std::string bytes = SUCCEEDED(hr) ? qv::com::StreamBytes(stream) : std::string();
  stream->Release();
  return bytes;
}

void PersistenceStream(const std::string& bytes) {
  Control first;
  if (FAILED(Load(first, bytes))) return;
  const std::string saved = Saved(first);
  if (saved.empty()) return;
  Control second;
  FUZZ_CHECK(SUCCEEDED(Load(second, saved)));
  FUZZ_CHECK(Saved(second) == saved);
}

std::unique_ptr<Gdiplus::Bitmap> Decode(const std::string& bytes, WCHAR* typeName = nullptr) {
  return std::unique_ptr<Gdiplus::Bitmap>(
      DecodeBytes(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<LONG>(bytes.size()), typeName));
}

void Picture(std::string bytes) {
  Control control;
  if (control.control->LoadFromBuffer(reinterpret_cast<BYTE*>(bytes.data()), static_cast<LONG>(bytes.size())) != S_OK)
    return;
  INT size = 0;
  if (control.control->GetImgBufferSize(nullptr, 0, &size) != S_OK) return;
  FUZZ_CHECK(size > 0);
  std::string given(static_cast<size_t>(size), '\0');
  INT written = 0;
  FUZZ_CHECK(control.control->GetImgBufferSize(reinterpret_cast<BYTE*>(given.data()), size, &written) == S_OK);
  FUZZ_CHECK(written == size);
  WCHAR typeName[64] = {};
  const auto original = Decode(bytes, typeName);
  const auto again = Decode(given);
  FUZZ_CHECK(original && again);
  FUZZ_CHECK(original->GetWidth() == again->GetWidth() && original->GetHeight() == again->GetHeight());
  if (std::u16string_view(typeName) != u"jpeg") FUZZ_CHECK(original->Pixels() == again->Pixels());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    PersistenceStream(bytes);
  } else {
    Picture(std::move(bytes));
  }
  return 0;
}
