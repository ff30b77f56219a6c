#include "link/link_state.h"

namespace brovik {

LinkState linkState;

}  // namespace brovik
