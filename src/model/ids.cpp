/*
 * Instantiates TextId once for each tag, matching the extern declarations.
 */
#include "model/ids.h"

namespace zqModel {

template class TextId<MeteringIdTag>;
template class TextId<ControllerIdTag>;

} // namespace zqModel
