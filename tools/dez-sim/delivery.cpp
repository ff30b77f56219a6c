/*
 * Cuts a reply into consecutive pieces, each with its wait after the piece before; an empty reply
 * gives none.
 */
#include "delivery.h"

#include <algorithm>
#include <cstddef>

#include "link/state/line.h"

namespace brovik::sim {

std::vector<Piece> planDelivery(const std::vector<std::uint8_t>& reply, const Options& options) {
  std::vector<Piece> pieces;
  const std::size_t middle = options.split && reply.size() >= 2 ? reply.size() / 2 : 0;
  for (std::size_t at = 0; at < reply.size();) {
    std::size_t end = options.pace ? at + 1 : reply.size();
    // Makes a piece end exactly at the middle, where the next one takes the split wait: 5 bytes go
    // as 2 and 3.
    if (middle != 0 && at < middle) end = std::min(end, middle);
    Piece piece;
    if (at == 0)
      piece.after = options.delay;
    else if (at == middle)
      piece.after = *options.split;
    else
      piece.after = kLineByteTime;
    piece.bytes.assign(reply.begin() + static_cast<std::ptrdiff_t>(at),
                       reply.begin() + static_cast<std::ptrdiff_t>(end));
    pieces.push_back(std::move(piece));
    at = end;
  }
  return pieces;
}

}  // namespace brovik::sim
