/*
 * Builds the constant request tables by including each catalogue under macros that turn a row into
 * one initialiser, so a row added there needs no edit here.
 */
#include "core/net/RequestClasses.h"

#include <iterator>

namespace wirelane {

#define GIVEN kKindGiven
const RequestClassInfo kRequestClasses[] = {
#define REQUEST_FIXED(Layer, Class, Base, Kind, Timeout, Reader, Error) {#Class, #Base, Kind, Timeout},
#define REQUEST_GIVEN(Layer, Class, Base, Timeout, Reader, Error) {#Class, #Base, kKindGiven, Timeout},
#define REQUEST_WRITTEN(Class, Base, Kind, Timeout, Header) {#Class, #Base, Kind, Timeout},
#include "core/net/RequestClasses.def"
#undef REQUEST_FIXED
#undef REQUEST_GIVEN
#undef REQUEST_WRITTEN
};
#undef GIVEN
// Counted here because the header declares the array without a bound, which leaves std::size
// unusable elsewhere.
const int32_t kRequestClassCount = static_cast<int32_t>(std::size(kRequestClasses));

const RequestInputInfo kRequestInputs[] = {
#define REQUEST_INPUT(Class, Kind, Input, Creator) {#Class, Kind, #Input, Creator},
#include "core/net/RequestInputs.def"
#undef REQUEST_INPUT
};
const int32_t kRequestInputCount = static_cast<int32_t>(std::size(kRequestInputs));

}  // namespace wirelane
