#include "link/state/link_state.h"

namespace brovik {

LinkState linkState;

}  // namespace brovik
