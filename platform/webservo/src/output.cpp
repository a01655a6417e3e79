/*
 * Makes and releases the output record through the hold and release functions in its head;
 * ReleaseOutput runs its cleanup on the call that brings the count to 0.
 */
#include <cstdlib>
#include <cstring>
#include <new>

#include "webservo/webservo.h"

namespace webservo {
namespace {

void HoldOutput(void* record) { __atomic_add_fetch(&static_cast<HTTPS_Output*>(record)->head.refCount, 1, __ATOMIC_SEQ_CST); }

int ReleaseOutput(void* record) {
  auto* output = static_cast<HTTPS_Output*>(record);
  const LONG count = __atomic_sub_fetch(&output->head.refCount, 1, __ATOMIC_SEQ_CST);
  if (count != 0) return count;
  if (output->userData && output->userData->release) output->userData->release(output->userData);
  // resultRelease is tested first: a result without the shared head has no `release` to read.
  if (output->result && output->resultRelease) output->resultRelease(output->result);
  else if (output->result && output->result->release) output->result->release(output->result);
  std::free(output->errorText);
  delete output;
  return 0;
}

}  // namespace
}  // namespace webservo

extern "C" {

HTTPS_Output* HTTPS_Output_New() {
  auto* output = new (std::nothrow) HTTPS_Output{};
  if (!output) return nullptr;
  output->head.refCount = 1;
  output->head.hold = webservo::HoldOutput;
  output->head.release = webservo::ReleaseOutput;
  return output;
}

void HTTPS_Output_SetErrorText(HTTPS_Output* output, const char* text) {
  if (!output) return;
  // The old text is freed before the copy, so `text` must not point into it.
  std::free(output->errorText);
  output->errorText = text ? strdup(text) : nullptr;
}

}  // extern "C"
